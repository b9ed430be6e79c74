/*
 * Converts a workflow to and from a variant map. The directions are not mirror images: toJson
 * writes workflow_ui and rule_count, which fromMap does not read, and fromMap reads last_modified,
 * which toJson omits.
 */
#include "common/rest/workflow.h"

#include <QJsonArray>
#include <QJsonObject>

namespace vek::rest {

QVariantMap Workflow::toJson() const
{
    QJsonObject json;
    json.insert(QStringLiteral("id"), qint64(id));
    json.insert(QStringLiteral("name"), name);
    json.insert(QStringLiteral("description"), description);
    json.insert(QStringLiteral("workflow"), QJsonObject::fromVariantMap(workflow));
    json.insert(QStringLiteral("workflow_ui"), QJsonArray::fromVariantList(workflow_ui));
    json.insert(QStringLiteral("option_values"), QJsonObject::fromVariantMap(option_values));
    // QJsonValue has no unsigned 64-bit constructor, hence the cast.
    json.insert(QStringLiteral("rule_count"), qint64(rule_count));
    return json.toVariantMap();
}

// A missing key resets its member to empty or zero; the base class alone decides the result.
bool Workflow::fromMap(const QVariantMap &map)
{
    name = map.value(QStringLiteral("name")).toString();
    description = map.value(QStringLiteral("description")).toString();
    workflow = map.value(QStringLiteral("workflow")).toMap();
    option_values = map.value(QStringLiteral("option_values")).toMap();
    last_modified = map.value(QStringLiteral("last_modified")).toLongLong();
    return BaseEntity::fromMap(map);
}

} // namespace vek::rest
