#include "common/schemaconfig/crudlist.h"

#include "common/log/log.h"

#include <algorithm>

namespace vek::schemaconfig {

QVariantList CrudList::orderedView(const QVariantList &source, ViewUse use) const
{
    QVariantList active;
    for (const QVariant &item : source) {
        if (item.toMap().value(QStringLiteral("active"), false).toBool())
            active << item;
    }
    QVariantList result;
    for (const quint64 wanted : order) {
        const auto found = std::find_if(active.cbegin(), active.cend(), [wanted](const QVariant &item) {
            return item.toMap().value(QStringLiteral("id")).toULongLong() == wanted;
        });
        if (found != active.cend()) {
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
