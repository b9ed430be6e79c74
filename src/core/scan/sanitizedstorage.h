#pragma once

#include "core/scan/retentionstorage.h"

namespace vek::core {

// The directory of sanitized copies of scanned files, with their records and retention.
class SanitizedStorage : public RetentionStorage
{
    Q_OBJECT

public:
    static const QString SettingsPath;

    SanitizedStorage(ServiceRegistry *registry, StorageDbPrivate *db, QObject *parent = nullptr);
};

} // namespace vek::core
