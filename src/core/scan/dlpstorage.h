#pragma once

#include "core/scan/retentionstorage.h"

namespace vek::core {

// The directory of the output of data-loss-prevention processing, with its records and retention.
class DLPStorage : public RetentionStorage
{
    Q_OBJECT

public:
    static const QString SettingsPath;

    DLPStorage(ServiceRegistry *registry, StorageDbPrivate *db, QObject *parent = nullptr);
};

} // namespace vek::core
