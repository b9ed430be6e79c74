/*
 * Supplies RetentionStorage with the directory layout and settings path for sanitized files;
 * setup, settings handling and the hourly reminder are all inherited unchanged.
 */
#include "core/scan/sanitizedstorage.h"

#include "common/config/coreconfigloader.h"

namespace vek::core {

const QString SanitizedStorage::SettingsPath = QStringLiteral("/admin/config/sanitize");

SanitizedStorage::SanitizedStorage(ServiceRegistry *registry, StorageDbPrivate *db, QObject *parent)
    : RetentionStorage(
        { QStringLiteral("global/sanitizepath"), QStringLiteral("/sanitized"), &CoreConfigLoader::sanitizedDirectory },
        SettingsPath, registry, db, parent)
{
}

} // namespace vek::core
