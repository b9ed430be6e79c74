#include "common/schemaconfig/crudlist.h"

#include "common/log/log.h"

#include <QHash>

namespace vek::schemaconfig {

QVariantList CrudList::orderedView(const QVariantList &source, ViewUse use) const
{
    // The first active item of each id, found in one pass rather than by a search per order entry.
    QHash<quint64, QVariant> firstActive;
    firstActive.reserve(source.size());
    for (const QVariant &item : source) {
        const QVariantMap map = item.toMap();
        if (!map.value(QStringLiteral("active"), false).toBool())
            continue;
        const quint64 itemId = map.value(QStringLiteral("id")).toULongLong();
        if (!firstActive.contains(itemId))
            firstActive.insert(itemId, item);
    }
    QVariantList result;
    result.reserve(order.size());
    for (const quint64 wanted : order) {
        const auto found = firstActive.constFind(wanted);
        if (found != firstActive.constEnd()) {
            result << *found;
        } else if (use == ViewUse::Listing) {
            VEK_LOG_INFO(1746, QStringLiteral("common.base"), QStringLiteral("Invalid ID in item order"),
                { "type", id }, { "id", QString::number(wanted) });
        } else {
            VEK_LOG_INFO(4481, QStringLiteral("common.base"), QStringLiteral("Invalid ID in item order"),
                { "id", QString::number(wanted) });
        }
    }
    return result;
}

} // namespace vek::schemaconfig
