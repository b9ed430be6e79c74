#pragma once

#include <QList>
#include <QString>

namespace vek::update {

// One file listed by a package descriptor.
struct FileInfo
{
    QString name; // path inside the archive or package
    QString hash; // SHA-256 in lower-case hexadecimal, or "link" for an entry that is a link
    QString url; // read only for packages whose files are fetched one by one
    qint64 size = 0;
    QString flags; // kept as written, not interpreted here
};

using FileInfos = QList<FileInfo>;

} // namespace vek::update
