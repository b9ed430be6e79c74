/*
 * Validates a package and writes the verdict into the state the caller passed in. The descriptor's
 * update method decides whether UpdatePackage checks one archive or the listed files; a missing
 * descriptor or an exception during the check gives DownloadFailed.
 */
#include "common/update/packagevalidator.h"

#include "common/update/packagedescriptor.h"
#include "common/update/updatepackage.h"

namespace vek::update {

QString fileEntryHash(const FileInfo &file)
{
    return file.hash;
}

PackageValidator::PackageValidator(UpdatePackage *package, PackageState *state, bool stateOwned)
    : m_package(package)
    , m_state(state)
    , m_stateOwned(stateOwned)
{
}

PackageValidator::PackageValidator(
    const QDir &folder, const QString &descriptorFileName, PackageState *state, bool stateOwned)
    : m_folder(folder)
    , m_descriptorFileName(descriptorFileName)
    , m_state(state)
    , m_stateOwned(stateOwned)
{
}

void PackageValidator::work()
{
    // The folder constructor only stores its arguments; the package object is built here, once the
    // work runs.
    if (!m_package)
        m_package = new UpdatePackage(m_folder, m_descriptorFileName, false);
    try {
        const PackageDescriptor *descriptor = m_package->descriptor();
        if (!descriptor) {
            *m_state = PackageState::DownloadFailed;
            return;
        }
        switch (descriptor->updateMethod()) {
        case UpdateMethod::Archive:
            // The state is an input too: an archive package already marked Downloaded is not
            // validated here, whereas listed files are checked whatever the state.
            if (*m_state != PackageState::Downloaded)
                *m_state = m_package->validateArchive(UpdatePackage::Downloaded, QString());
            break;
        case UpdateMethod::File:
            *m_state = m_package->validateFiles(fileEntryHash, true, true, true);
            break;
        }
    } catch (...) {
        // An entry that cannot be read while it is hashed: the package is not usable as it lies.
        *m_state = PackageState::DownloadFailed;
    }
}

} // namespace vek::update
