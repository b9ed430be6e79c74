#include "common/update/pickupfolderchecker.h"

#include "common/base/basethread.h"
#include "common/base/exception.h"
#include "common/base/regularfile.h"
#include "common/log/log.h"
#include "common/update/packagedescriptor.h"
#include "common/update/updatepool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace vek::update {

namespace {

const char *const Category = "common.update";
const char *const WorkflowCategory = "common.workflow";

// Clears a read-only mode before the removal. Only a regular file is changed, opened without following a
// link: a link dropped under a package's name must not pass the change on to the file it points to.
void makeOwnerWritable(const QString &path)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return;
    // The name may have been replaced since the lstat.
    const int fd = openRegularFile(path, nullptr, nullptr, Links::Refuse);
    if (fd < 0)
        return;
    (void)::fchmod(fd, S_IWUSR);
    ::close(fd);
}

} // namespace

PickupFolderChecker::PickupFolderChecker(
    const QString &pickupFolder, UpdatePool *pool, bool removeUpdates, const QString &descriptorPath)
    : m_pickupFolder(pickupFolder)
    , m_pool(pool)
    , m_removeUpdates(removeUpdates)
    , m_descriptorPath(descriptorPath)
{
}

void PickupFolderChecker::run()
{
    VEK_LOG_DEBUG(1066, Category, "Trying to apply update", { "fileName", m_descriptorPath });
    try {
        PackageDescriptor descriptor(m_descriptorPath, false);
        descriptor.parse();
        const QDir folder(m_pickupFolder);
        if (!QFileInfo(folder.filePath(descriptor.archiveName())).isFile())
            throw Exception(
                QStringLiteral("Update missing archive, only descriptor is present: %1").arg(m_descriptorPath));

        if (m_pool->isPackageApplicable(descriptor) && m_pool->isEngineIdAllowed(descriptor.engineId())) {
            QStringList handled;
            // Only a package that reached a usable state may lose its files: a failed or vanished one keeps
            // them for another attempt.
            if (!m_pool->applyUploadedPackage(m_descriptorPath, handled))
                throw Exception(QStringLiteral("Package is invalid"));
            VEK_LOG_DEBUG(1067, WorkflowCategory, "Update picked up successfully", { "fileName", m_descriptorPath });
            if (m_removeUpdates)
                removePickedUpFiles(handled);
        } else {
            if (m_removeUpdates)
                removePickedUpFiles(
                    { folder.absoluteFilePath(m_descriptorPath), folder.absoluteFilePath(descriptor.archiveName()) });
            VEK_LOG_DEBUG(5123, Category, "Error applying update from pickup folder", { "fileName", m_descriptorPath },
                { "reason", QStringLiteral("Can not use update, maybe already uploaded") });
        }
    } catch (const Exception &e) {
        VEK_LOG_WARNING(1068, Category, "Error applying update from pickup folder", { "fileName", m_descriptorPath },
            { "reason", e.message() });
    }
    releaseThreadOpenSslState();
}

void PickupFolderChecker::removePickedUpFiles(const QStringList &files) const
{
    VEK_LOG_DEBUG(1069, WorkflowCategory, "Removing picked up updates from pickup folder");
    const QDir folder(m_pickupFolder);
    for (const QString &name : files) {
        const QString path = folder.absoluteFilePath(name);
        VEK_LOG_DEBUG(1070, Category, "Removing file", { "filePath", path });
        makeOwnerWritable(path);
        // unlink(2): a link goes, its target stays.
        QFile::remove(path);
    }
}

} // namespace vek::update
