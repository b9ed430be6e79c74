#pragma once

#include <QDir>
#include <QString>
#include <QStringList>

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
inline QStringList entriesMatching(const QDir &folder, const QString &prefix, const QString &suffix)
{
    QStringList matching;
    const QStringList names
        = folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Unsorted);
    for (const QString &name : names) {
        if (name.size() >= prefix.size() + suffix.size() && name.startsWith(prefix) && name.endsWith(suffix))
            matching.append(name);
    }
    return matching;
}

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
