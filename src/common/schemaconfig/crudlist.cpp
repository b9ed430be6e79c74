#include "common/schemaconfig/crudlist.h"

#include "common/log/log.h"

#include <QHash>

namespace vek::schemaconfig {

namespace {

// A map item is read in place: copying it would write to the shared data of every item walked over.
const QVariantMap &mapOf(const QVariant &item, QVariantMap &converted)
{
    if (item.typeId() == QMetaType::QVariantMap)
        return *static_cast<const QVariantMap *>(item.constData());
    converted = item.toMap();
    return converted;
}

} // namespace

QVariantList CrudList::orderedView(const QVariantList &source, ViewUse use) const
{
    // The first active item of each id, found in one pass rather than by a search per order entry.
    QHash<quint64, QVariant> firstActive;
    firstActive.reserve(source.size());
    const QString active = QStringLiteral("active");
    const QString idKey = QStringLiteral("id");
    for (const QVariant &item : source) {
        QVariantMap converted;
        const QVariantMap &map = mapOf(item, converted);
        if (!map.value(active, false).toBool())
            continue;
        const quint64 itemId = map.value(idKey).toULongLong();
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
