/*
 * Converts a rule to its outgoing JSON map and fills one from an incoming flat map. The two
 * directions are not mirror images: they differ in some key names, and the certificate, webhook
 * and hash fields are read but not written out.
 */
#include "common/rest/rule.h"

#include <QJsonArray>
#include <QJsonObject>

namespace vek::rest {

QVariantMap Rule::toJson() const
{
    QJsonObject json;
    // QJsonValue holds integers as signed 64-bit numbers, hence the cast.
    json.insert(QStringLiteral("id"), qint64(id));
    json.insert(QStringLiteral("description"), description);
    json.insert(QStringLiteral("name"), name);
    json.insert(QStringLiteral("zone"), QJsonObject::fromVariantMap(zone.toJson()));
    json.insert(QStringLiteral("workflow"), QJsonObject::fromVariantMap(workflow.toJson()));
    json.insert(QStringLiteral("user_agents"), QJsonArray::fromStringList(user_agents));
    json.insert(QStringLiteral("local_paths"), QJsonArray::fromStringList(local_paths));
    json.insert(QStringLiteral("scan_allowed"), QJsonArray::fromStringList(scan_allowed));
    json.insert(QStringLiteral("result_allowed"), QJsonArray::fromVariantList(result_allowed));
    json.insert(QStringLiteral("option_values"), QJsonObject::fromVariantMap(option_values));
    json.insert(QStringLiteral("allow_local_files"), allow_local_files);
    json.insert(QStringLiteral("local_files_white_list"), local_files_white_list);
    // Going through QJsonObject leaves only plain JSON types in the result, so a string list comes
    // out as a QVariantList of texts.
    return json.toVariantMap();
}

bool Rule::fromMap(const QVariantMap &map)
{
    // Each field below is overwritten: a key missing from the map resets its field to empty, 0 or
    // false, so a partial map does not work as a patch.
    name = map.value(QStringLiteral("name")).toString();
    description = map.value(QStringLiteral("description")).toString();
    option_values = map.value(QStringLiteral("option_values")).toMap();
    pref_hashes = map.value(QStringLiteral("pref_hashes")).toMap();
    user_agents = map.value(QStringLiteral("user_agents")).toStringList();
    allow_local_files = map.value(QStringLiteral("allow_local_files")).toBool();
    // The dot is part of a literal key; value() does not descend into a nested "allow_local_files"
    // object. toJson() writes the same field under plain "local_paths".
    local_paths = map.value(QStringLiteral("allow_local_files.local_paths")).toStringList();
    local_files_white_list = map.value(QStringLiteral("allow_local_files.local_files_white_list")).toBool();
    scan_allowed = map.value(QStringLiteral("scan_allowed")).toStringList();
    result_allowed = map.value(QStringLiteral("result_allowed")).toList();
    cert = map.value(QStringLiteral("allow_cert.cert")).toString();
    cert_validity = map.value(QStringLiteral("allow_cert.cert_validity")).toULongLong();
    allow_cert = map.value(QStringLiteral("allow_cert")).toBool();
    include_webhook_signature = map.value(QStringLiteral("include_webhook_signature")).toBool();
    webhook_certificate_id
        = map.value(QStringLiteral("include_webhook_signature.webhook_certificate_id")).toULongLong();
    last_modified = map.value(QStringLiteral("last_modified")).toLongLong();
    // The base class has the last word on success, but the fields above are already changed when
    // it returns false. zone and workflow are not assigned in this method.
    return BaseEntity::fromMap(map);
}

} // namespace vek::rest
