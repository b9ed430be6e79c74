#pragma once

#include <QList>
#include <QMap>
#include <QSharedPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace vek::schemaconfig {

class OptionValidator;

// One list type of the policy document and its items.
struct CrudList
{
    // Who asks for the ordered view; decides the log record of an order id without an active item.
    enum class ViewUse { Listing, Export };

    QString id;
    QString path; // configuration key
    QVariantList items; // storage order, inactive items included
    bool orderable = false;
    QList<quint64> order; // display order of the active items; empty when not orderable
    QSharedPointer<OptionValidator> validator; // null when the type declares no fields
    QMap<quint64, QVariantMap> prefHashes; // derived per item, never stored

    // The active items among `source` in the sequence of `order`. An id without an active item is
    // logged and skipped; an id listed twice yields its item twice.
    QVariantList orderedView(const QVariantList &source, ViewUse use) const;
    // The log record of an order id without an active item.
    void logInvalidId(quint64 wanted, ViewUse use) const;

    // The first active item with this id among items; empty when there is none.
    QVariantMap findActive(quint64 wanted) const;
    // Indexes the items for the look-ups of a pass over many items. findActive and replaceItem use the
    // index for as long as items holds the data it was made for.
    void indexActive();
    // Puts item in place of the first item with its id, if there is one. The index follows when the
    // replaced item had the same active state, so that a change of one item does not cost a pass over all.
    void replaceItem(const QVariantMap &item);

private:
    struct ActiveIndex;
    QSharedPointer<const ActiveIndex> m_activeIndex; // shared by copies, never changed once made
};

} // namespace vek::schemaconfig
