/*
 * Deletes a single named entry directly below a given folder and reports the outcome as a value
 * instead of throwing.
 */
#include "common/update/packagefolder.h"

#include "common/base/commonfunctions.h"
#include <QFile>
#include <QFileInfo>

namespace vek::update {

FolderRemoval removeFolderBelow(const QDir &root, const QString &name)
{
    if (!isPathComponent(name))
        return FolderRemoval::Refused;
    const QString path = root.absoluteFilePath(name);
    const QFileInfo entry(path);
    // Removing recursively through a link would empty its target, wherever that lies.
    if (entry.isSymLink())
        return QFile::remove(path) ? FolderRemoval::Removed : FolderRemoval::Failed;
    // exists() follows links, so if it came before the link test, a dangling link would read as
    // Absent.
    if (!entry.exists())
        return FolderRemoval::Absent;
    if (!entry.isDir())
        return FolderRemoval::Failed;
    return QDir(path).removeRecursively() ? FolderRemoval::Removed : FolderRemoval::Failed;
}

} // namespace vek::update
