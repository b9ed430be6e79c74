#include "common/update/packagefolder.h"

#include <QFile>
#include <QFileInfo>

namespace vek::update {

bool isPlainFolderName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}

FolderRemoval removeFolderBelow(const QDir &root, const QString &name)
{
    if (!isPlainFolderName(name))
        return FolderRemoval::Refused;
    const QString path = root.absoluteFilePath(name);
    const QFileInfo entry(path);
    // Removing recursively through a link would empty its target, wherever that lies.
    if (entry.isSymLink())
        return QFile::remove(path) ? FolderRemoval::Removed : FolderRemoval::Failed;
    if (!entry.exists())
        return FolderRemoval::Absent;
    if (!entry.isDir())
        return FolderRemoval::Failed;
    return QDir(path).removeRecursively() ? FolderRemoval::Removed : FolderRemoval::Failed;
}

} // namespace vek::update
