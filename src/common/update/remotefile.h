#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QUrl>

namespace vek::update {

// One file to download and where it goes; an empty one (no URL, no path) means nothing to download.
struct RemoteFile
{
    QUrl url;
    QString path;
    QString hash;
    qint64 size = -1;
    bool flag = false;

    bool isEmpty() const { return url.isEmpty() && path.isEmpty(); }
};

using RemoteFileList = QList<RemoteFile>;

} // namespace vek::update
