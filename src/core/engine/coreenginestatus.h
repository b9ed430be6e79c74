#pragma once

#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace vek::core {

// One engine's status as the engine kernel last reported it.
struct CoreEngineStatus
{
    QString id;
    QString engine_version;
    QString engine_name;
    quint64 definition_time = 0;
    QString database_version;
    QString database_native_version;
    quint32 engine_type = 0;
    QString pref_schema;
    QString pref_default;
    QVariantList encrypted_supported_types;
    QString engine_features;
    QString sign_count;
    qint32 engine_interface_version = 0;
    bool active = false;

    // Missing keys leave the empty value; numbers sent as text still read as numbers.
    static CoreEngineStatus fromStatusMap(const QString &id, const QVariantMap &status);
};

} // namespace vek::core
