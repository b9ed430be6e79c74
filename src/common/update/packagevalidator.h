#pragma once

#include "common/update/fileinfo.h"
#include "common/update/oneshotthread.h"
#include "common/update/packagetypes.h"

#include <QDir>
#include <QString>

namespace vek::update {

class UpdatePackage;

// The path of a listed file of a "file" package: its SHA-256 text, the name it is stored under.
QString fileEntryHash(const FileInfo &file);

// A one-shot thread that checks an unpacked package folder against its descriptor and writes the
// resulting state through the pointer it was given; the owner reads it once wait() has returned.
class PackageValidator : public OneShotThread
{
public:
    // The package is not owned; stateOwned is only kept for the owner, which frees the state later.
    PackageValidator(UpdatePackage *package, PackageState *state, bool stateOwned);
    // Reads the folder's package (signature checked) on this thread before checking it: a large descriptor
    // takes the better part of a second to read, which the owner's thread then does not wait for. The
    // package is the owner's once the thread has finished.
    PackageValidator(const QDir &folder, const QString &descriptorFileName, PackageState *state, bool stateOwned);

    UpdatePackage *package() const { return m_package; }
    PackageState *state() const { return m_state; }
    bool stateOwned() const { return m_stateOwned; }

protected:
    void work() override;

private:
    UpdatePackage *m_package = nullptr;
    const QDir m_folder;
    const QString m_descriptorFileName;
    PackageState *m_state;
    bool m_stateOwned;
};

} // namespace vek::update
