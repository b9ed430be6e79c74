/*
 * Supplies the shared retention storage with what sets this one apart: its path texts, a
 * CoreConfigLoader member and its settings key.
 */
#include "core/scan/dlpstorage.h"

#include "common/config/coreconfigloader.h"

namespace vek::core {

const QString DLPStorage::SettingsPath = QStringLiteral("/admin/config/dlp");

DLPStorage::DLPStorage(ServiceRegistry *registry, StorageDbPrivate *db, QObject *parent)
    : RetentionStorage({ QStringLiteral("global/dlppath"), QStringLiteral("/dlp"), &CoreConfigLoader::dlpDirectory },
        SettingsPath, registry, db, parent)
{
}

} // namespace vek::core
