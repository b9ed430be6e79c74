#include "common/update/packagetypes.h"

namespace vek::update {

// Function-local tables: built on first use, whatever the order of static initialisation.
const QMap<QString, PackageState> &packageStateByName()
{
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

} // namespace vek::update
