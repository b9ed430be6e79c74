/*
 * Converts a zone to and from a variant map, its networks being a list outside and a set inside.
 * last_modified is only read, rule_count only written.
 */
#include "common/rest/zone.h"

#include <QJsonArray>
#include <QJsonObject>

namespace vek::rest {

QVariantMap Zone::toJson() const
{
    QJsonObject json;
    json.insert(QStringLiteral("id"), qint64(id));
    json.insert(QStringLiteral("name"), name);
    json.insert(QStringLiteral("description"), description);
    // QSet has no defined order, so equal zones may list their networks differently.
    json.insert(
        QStringLiteral("networks"), QJsonArray::fromStringList(QStringList(networks.cbegin(), networks.cend())));
    json.insert(QStringLiteral("rule_count"), qint64(rule_count));
    return json.toVariantMap();
}

bool Zone::fromMap(const QVariantMap &map)
{
    name = map.value(QStringLiteral("name")).toString();
    description = map.value(QStringLiteral("description")).toString();
    const QStringList list = map.value(QStringLiteral("networks")).toStringList();
    // The list a, b, a leaves two networks.
    networks = QSet<QString>(list.cbegin(), list.cend());
    last_modified = map.value(QStringLiteral("last_modified")).toLongLong();
    return BaseEntity::fromMap(map);
}

} // namespace vek::rest
