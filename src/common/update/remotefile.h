#pragma once

#include "common/update/packagetypes.h"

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
    // For a package descriptor, the metadescriptor entry it was listed for: the signed descriptor must name
    // the same engine id, package version and content type.
    QString engineId;
    QString version;
    ContentType contentType = ContentType::Engine;

    bool isEmpty() const { return url.isEmpty() && path.isEmpty(); }
};

using RemoteFileList = QList<RemoteFile>;

} // namespace vek::update
