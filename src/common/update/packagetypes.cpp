/*
 * Holds the lookup tables between the text keys or display texts of update packages and their enum
 * values. Each function returns a const reference to one static table that lives until the program
 * ends, so callers may keep the reference and need no lock to read it. Callers must handle a
 * missing key themselves: QMap::value() would answer with the zero value, which is a valid
 * enumerator in these enums.
 */
#include "common/update/packagetypes.h"

namespace vek::update {

// Function-local tables: built on first use, whatever the order of static initialisation.
const QMap<QString, PackageState> &packageStateByName()
{
    // Covers all twelve states, so a new state needs a row here as well. An unknown key read with
    // value() would pass for Downloading, which is 0.
    static const QMap<QString, PackageState> names {
        { QStringLiteral("downloading"), PackageState::Downloading },
        { QStringLiteral("downloaded"), PackageState::Downloaded },
        { QStringLiteral("staging"), PackageState::Staging },
        { QStringLiteral("production"), PackageState::Production },
        { QStringLiteral("removed"), PackageState::Removed },
        { QStringLiteral("temporarily_failed"), PackageState::TemporarilyFailed },
        { QStringLiteral("permanently_failed"), PackageState::PermanentlyFailed },
        { QStringLiteral("content_invalid"), PackageState::ContentInvalid },
        { QStringLiteral("download_failed"), PackageState::DownloadFailed },
        { QStringLiteral("disabled"), PackageState::Disabled },
        { QStringLiteral("exporting"), PackageState::Exporting },
        { QStringLiteral("ready"), PackageState::Ready },
    };
    return names;
}

// PackageDescriptor looks its key up with constFind() and throws when it is absent, so "Engine" is
// rejected rather than read as "engine".
const QMap<QString, ContentType> &contentTypeByName()
{
    static const QMap<QString, ContentType> names {
        { QStringLiteral("engine"), ContentType::Engine },
        { QStringLiteral("database"), ContentType::Database },
    };
    return names;
}

const QMap<QString, UpdateMethod> &updateMethodByName()
{
    static const QMap<QString, UpdateMethod> names {
        { QStringLiteral("archive"), UpdateMethod::Archive },
        { QStringLiteral("file"), UpdateMethod::File },
    };
    return names;
}

// Applied to the third part of an engine id: "abc_2_linux" splits into "abc", "2" and "linux",
// which gives Platform::Linux.
const QMap<QString, Platform> &platformByName()
{
    static const QMap<QString, Platform> names {
        { QStringLiteral("any"), Platform::Any },
        { QStringLiteral("linux"), Platform::Linux },
        { QStringLiteral("windows"), Platform::Windows },
        { QStringLiteral("wine"), Platform::Wine },
        { QStringLiteral("mac"), Platform::Mac },
    };
    return names;
}

// Not the inverse of engineTypeByName(): this table has twelve rows, that one eight.
// EngineType::Dlp gives "dlp" here, but "dlp" is not found there.
const QMap<EngineType, QString> &engineTypeNames()
{
    static const QMap<EngineType, QString> names {
        { EngineType::Archive, QStringLiteral("archive") },
        { EngineType::Av, QStringLiteral("av") },
        { EngineType::Filetype, QStringLiteral("filetype") },
        { EngineType::Util, QStringLiteral("util") },
        { EngineType::Ds, QStringLiteral("ds") },
        { EngineType::Pelmora, QStringLiteral("pelmora") },
        { EngineType::Whitelist, QStringLiteral("whitelist") },
        { EngineType::Dlp, QStringLiteral("dlp") },
        { EngineType::Yara, QStringLiteral("yara") },
        { EngineType::Sandbox, QStringLiteral("sandbox") },
        { EngineType::Cloud, QStringLiteral("cloud") },
        { EngineType::Compression, QStringLiteral("compression") },
    };
    return names;
}

const QMap<QString, EngineType> &engineTypeByName()
{
    static const QMap<QString, EngineType> names {
        { QStringLiteral("archive"), EngineType::Archive },
        { QStringLiteral("av"), EngineType::Av },
        { QStringLiteral("filetype"), EngineType::Filetype },
        { QStringLiteral("util"), EngineType::Util },
        { QStringLiteral("ds"), EngineType::Ds },
        { QStringLiteral("pelmora"), EngineType::Pelmora },
        { QStringLiteral("whitelist"), EngineType::Whitelist },
        { QStringLiteral("compression"), EngineType::Compression },
    };
    return names;
}

// Keyed by the enum, so iteration runs in numeric order, from Downloading (0) to Cancelled (4);
// the tables keyed by text iterate alphabetically instead.
const QMap<DownloadStatus, QString> &downloadStatusTexts()
{
    static const QMap<DownloadStatus, QString> texts {
        { DownloadStatus::Downloading, QStringLiteral("Downloading") },
        { DownloadStatus::Success, QStringLiteral("Download Success") },
        { DownloadStatus::Timeout, QStringLiteral("Download Timeout") },
        { DownloadStatus::Failed, QStringLiteral("Download Failed") },
        { DownloadStatus::Cancelled, QStringLiteral("Download Cancelled") },
    };
    return texts;
}

// The comparison is with the whole set: {"*", "x"} has two members and so is not equal to this
// filter.
const QSet<QString> &defaultEngineIdFilter()
{
    static const QSet<QString> filter { QStringLiteral("*") };
    return filter;
}

} // namespace vek::update
