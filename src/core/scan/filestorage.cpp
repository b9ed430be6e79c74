/*
 * Checks a storage's directory once, at construction, in the order absolute path, existence,
 * writability. Each failure is logged and then thrown, so no object exists for a directory that
 * did not pass.
 */
#include "core/scan/filestorage.h"

#include "common/base/commonfunctions.h"
#include "common/base/exception.h"
#include "common/log/log.h"

namespace vek::core {

namespace {
const char *const Category = "core.filestore";
const char *const DirectoryField = "dir.absolutePath()";
} // namespace

FileStorage::FileStorage(const QString &path)
    : m_directory(path)
{
    // A relative path would depend on the process's working directory.
    if (m_directory.isRelative()) {
        VEK_LOG_ERROR(1154, Category, "Given path is not absolute", { "path", path });
        throw Exception(QStringLiteral("FileStorage must be given absolute path: %1").arg(path));
    }
    const QString absolutePath = m_directory.absolutePath();
    // mkpath() also creates missing parents and succeeds when the directory already exists, so a
    // second start passes.
    if (!m_directory.mkpath(absolutePath)) {
        VEK_LOG_ERROR(1155, Category, "Could not create directory", { DirectoryField, absolutePath });
        throw Exception(QStringLiteral("Error creating directory: %1").arg(path));
    }
    // Never a fixed name: a file or link of that name already in the directory would be truncated.
    if (!canCreateFileIn(absolutePath)) {
        VEK_LOG_ERROR(1156, Category, "Given directory is not writable", { DirectoryField, absolutePath });
        throw Exception(QStringLiteral("Given directory is not writable: %1").arg(absolutePath));
    }
}

} // namespace vek::core
