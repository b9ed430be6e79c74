/*
 * Default conversions for entities; a missing or non-numeric "id" reads as 0.
 */
#include "common/rest/baseentity.h"

namespace vek::rest {

QVariantMap BaseEntity::toJson() const
{
    return QVariantMap();
}

bool BaseEntity::fromMap(const QVariantMap &map)
{
    id = map.value(QStringLiteral("id")).toULongLong();
    return true;
}

} // namespace vek::rest
