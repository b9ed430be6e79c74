#pragma once

#include <QMap>
#include <QSet>
#include <QString>

// The vocabulary of update packages: numbers stored with package rows and written in descriptors, and the
// tables that turn their text keys into numbers. Lookups are exact and case-sensitive.
namespace vek {

// The status of one file download.
enum class DownloadStatus : qint32 {
    Downloading = 0,
    Success = 1,
    Timeout = 2,
    Failed = 3,
    Cancelled = 4,
};

} // namespace vek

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

// The kind of a scan engine (an engine status's "engine_type").
enum class EngineType : qint32 {
    Archive = 0,
    Av = 1,
    Filetype = 2,
    Util = 3,
    Ds = 4,
    Pelmora = 5,
    Whitelist = 6,
    Dlp = 7,
    Yara = 8,
    Sandbox = 9,
    Cloud = 10,
    Compression = 11,
};

// "downloading" ... "ready" to 0 ... 11.
const QMap<QString, PackageState> &packageStateByName();
// "engine" 0, "database" 1.
const QMap<QString, ContentType> &contentTypeByName();
// "archive" 0, "file" 1.
const QMap<QString, UpdateMethod> &updateMethodByName();
// "any" 0, "linux" 1, "windows" 2, "wine" 3, "mac" 4.
const QMap<QString, Platform> &platformByName();
// Every engine type to its key, "archive" ... "compression".
const QMap<EngineType, QString> &engineTypeNames();
// The keys of the engine types that have a page of their own: dlp, yara, sandbox and cloud are not in it.
const QMap<QString, EngineType> &engineTypeByName();
// "Downloading", "Download Success", ...
const QMap<DownloadStatus, QString> &downloadStatusTexts();
// {"*"}: an engine-id filter equal to it admits every engine id.
const QSet<QString> &defaultEngineIdFilter();

} // namespace vek::update
