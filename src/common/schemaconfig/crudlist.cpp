#include "common/schemaconfig/crudlist.h"

#include "common/log/log.h"
#include "common/schemaconfig/enginecommon.h"

#include <QHash>

namespace vek::schemaconfig {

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
        if (found != firstActive.constEnd())
            result << *found;
        else
            logInvalidId(wanted, use);
    }
    return result;
}

struct CrudList::ActiveIndex
{
    QVariantList items; // held: while a list shares these data, it holds these items
    QHash<quint64, qsizetype> positions; // of the first active item of each id
    QHash<quint64, qsizetype> first; // of the first item of each id, active or not
};

QVariantMap CrudList::findActive(quint64 wanted) const
{
    if (m_activeIndex && m_activeIndex->items.isSharedWith(items)) {
        const qsizetype position = m_activeIndex->positions.value(wanted, -1);
        return position < 0 ? QVariantMap() : items.at(position).toMap();
    }
    for (const QVariant &stored : items) {
        QVariantMap converted;
        const QVariantMap &item = mapOf(stored, converted);
        if (item.value(KeyId).toULongLong() == wanted && item.value(KeyActive, false).toBool())
            return item;
    }
    return {};
}

void CrudList::indexActive()
{
    if (m_activeIndex && m_activeIndex->items.isSharedWith(items))
        return;
    auto index = QSharedPointer<ActiveIndex>::create();
    index->items = items;
    index->positions.reserve(items.size());
    index->first.reserve(items.size());
    for (qsizetype i = 0; i < items.size(); ++i) {
        QVariantMap converted;
        const QVariantMap &item = mapOf(items.at(i), converted);
        const quint64 itemId = item.value(KeyId).toULongLong();
        if (!index->first.contains(itemId))
            index->first.insert(itemId, i);
        if (item.value(KeyActive, false).toBool() && !index->positions.contains(itemId))
            index->positions.insert(itemId, i);
    }
    m_activeIndex = std::move(index);
}

void CrudList::replaceItem(const QVariantMap &item)
{
    indexActive();
    const qsizetype position = m_activeIndex->first.value(item.value(KeyId).toULongLong(), -1);
    if (position < 0)
        return;
    QVariantMap converted;
    const bool wasActive = mapOf(items.at(position), converted).value(KeyActive, false).toBool();
    items[position] = item;
    if (item.value(KeyActive, false).toBool() != wasActive) {
        // The first active item of the id may now lie elsewhere: the next look-up indexes again.
        m_activeIndex.reset();
        return;
    }
    // The same positions, the new data; the hashes are shared, not copied.
    auto index = QSharedPointer<ActiveIndex>::create(*m_activeIndex);
    index->items = items;
    m_activeIndex = std::move(index);
}

void CrudList::logInvalidId(quint64 wanted, ViewUse use) const
{
    if (use == ViewUse::Listing) {
        VEK_LOG_INFO(1746, QStringLiteral("common.base"), QStringLiteral("Invalid ID in item order"), { "type", id },
            { "id", QString::number(wanted) });
    } else {
        VEK_LOG_INFO(4481, QStringLiteral("common.base"), QStringLiteral("Invalid ID in item order"),
            { "id", QString::number(wanted) });
    }
}

} // namespace vek::schemaconfig
