#pragma once

#include <QMap>
#include <QString>

// The vocabulary of update packages: numbers stored with package rows and written in descriptors, and the
// tables that turn their text keys into numbers. Lookups are exact and case-sensitive.
namespace vek::update {

// Life-cycle state of one package row.
enum class PackageState : qint32 {
    Downloading = 0,
    Downloaded = 1,
    Staging = 2,
    Production = 3,
    Removed = 4,
    TemporarilyFailed = 5,
    PermanentlyFailed = 6,
    ContentInvalid = 7,
    DownloadFailed = 8,
    Disabled = 9,
    Exporting = 10,
    Ready = 11,
};

// What a package carries (descriptor key "content_type").
enum class ContentType : qint32 {
    Engine = 0,
    Database = 1,
};

// How a package is delivered (descriptor key "update_method"): one ZIP archive, or each file from its own url.
enum class UpdateMethod : qint32 {
    Archive = 0,
    File = 1,
};

// The platform named by the third part of an engine id.
enum class Platform : qint32 {
    Any = 0,
    Linux = 1,
    Windows = 2,
    Wine = 3,
    Mac = 4,
};

// "downloading" ... "ready" to 0 ... 11.
const QMap<QString, PackageState> &packageStateByName();
// "engine" 0, "database" 1.
const QMap<QString, ContentType> &contentTypeByName();
// "archive" 0, "file" 1.
const QMap<QString, UpdateMethod> &updateMethodByName();
// "any" 0, "linux" 1, "windows" 2, "wine" 3, "mac" 4.
const QMap<QString, Platform> &platformByName();

} // namespace vek::update
