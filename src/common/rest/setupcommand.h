#pragma once

#include "common/base/exception.h"
#include "common/rest/entitytype.h"

#include <QString>
#include <QVariant>

#include <limits>

// Argument forms of the "setup" named commands shared by the entity features.
namespace vek::rest::setupcommand {

// Constant flags travel as unsigned 8-bit values.
inline QVariant flag(quint8 value)
{
    return QVariant::fromValue(value);
}

// Record ids travel as unsigned 16-bit values; a larger id must never be cut to another record's id.
inline bool fitsId(quint64 id)
{
    return id <= std::numeric_limits<quint16>::max();
}

inline QVariant id(quint64 value)
{
    return QVariant::fromValue(quint16(value));
}

// The per-type operations of a feature serve one entity type only.
inline void checkType(EntityType type, EntityType served)
{
    if (type != served)
        throw Exception(QStringLiteral("Invalid entity type requested"), 0);
}

} // namespace vek::rest::setupcommand
