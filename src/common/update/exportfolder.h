#pragma once

#include "common/base/folderhandle.h"

#include <QString>
#include <QStringList>

#include <sys/stat.h>

// The names of the export folder's layout, shared by the two halves of the exporter.
namespace vek::update::exportfolder {

inline const char *const Category = "common.update";
inline const QString LegacyFolder = QStringLiteral("KovrantV3");
inline const QString TemporarySuffix = QStringLiteral(".in_progress");
inline const QString ArchiveSuffix = QStringLiteral(".zip");
inline const QString DescriptorSuffix = QStringLiteral(".yml");
inline const QString DescriptorFileName = QStringLiteral("packagedescriptor.yml");

// The folder's entries, in directory order, whose names begin with prefix and end with suffix; names are
// compared as text, so characters that a wildcard would read stay literal.
inline QStringList entriesMatching(const FolderHandle &folder, const QString &prefix, const QString &suffix)
{
    QStringList matching;
    for (const FolderHandle::Entry &entry : folder.entries()) {
        const QString &name = entry.name;
        if (name.size() >= prefix.size() + suffix.size() && name.startsWith(prefix) && name.endsWith(suffix))
            matching.append(name);
    }
    return matching;
}

// Whether a regular file lies at name, a link not followed: only such a file is one an earlier run wrote.
inline bool isRegularFile(const FolderHandle &folder, const QString &name)
{
    struct stat status;
    return folder.status(name, &status) && S_ISREG(status.st_mode);
}

// Copies the regular file at source (opened without waiting) to name, created new in folder where nothing
// lies, not even a link, and written through its descriptor; it gets the source's permission bits, as a copy
// of QFile's does. The copy stays open in target, for reading and writing. Answers why not, with nothing of
// the copy left.
QString copyToNewFile(const QString &source, const FolderHandle &folder, const QString &name, QFile &target);

// A flag as the export's records show it.
inline QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// An engine archive's descriptor in the export folder: every ".zip" of the name becomes "-<stamp>.yml".
inline QString engineDescriptorName(const QString &archiveName, const QString &stamp)
{
    return QString(archiveName).replace(ArchiveSuffix, QLatin1Char('-') + stamp + DescriptorSuffix);
}

} // namespace vek::update::exportfolder
