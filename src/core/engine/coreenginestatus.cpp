/*
 * Turns the loosely typed status map of one engine into a typed record, which the status manager
 * keeps in its table.
 */
#include "core/engine/coreenginestatus.h"

namespace vek::core {

// An empty map gives a record that has its id but is inactive and of type 0, so a search for
// active engines passes over it.
CoreEngineStatus CoreEngineStatus::fromStatusMap(const QString &id, const QVariantMap &status)
{
    CoreEngineStatus record;
    // Taken from the argument, as the id is the key under which the status was reported, not a
    // field read from the map.
    record.id = id;
    record.engine_version = status.value(QStringLiteral("engine_version")).toString();
    record.engine_name = status.value(QStringLiteral("engine_name")).toString();
    record.definition_time = status.value(QStringLiteral("definition_time")).toULongLong();
    record.database_version = status.value(QStringLiteral("database_version")).toString();
    record.database_native_version = status.value(QStringLiteral("database_native_version")).toString();
    record.engine_type = status.value(QStringLiteral("engine_type")).toUInt();
    record.pref_schema = status.value(QStringLiteral("pref_schema")).toString();
    record.pref_default = status.value(QStringLiteral("pref_default")).toString();
    record.encrypted_supported_types = status.value(QStringLiteral("encrypted_supported_types")).toList();
    record.engine_features = status.value(QStringLiteral("engine_features")).toString();
    record.sign_count = status.value(QStringLiteral("sign_count")).toString();
    record.engine_interface_version = status.value(QStringLiteral("engine_interface_version")).toInt();
    record.active = status.value(QStringLiteral("active")).toBool();
    return record;
}

} // namespace vek::core
