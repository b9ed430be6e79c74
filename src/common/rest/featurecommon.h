#pragma once

#include "common/base/exception.h"
#include "common/base/serviceregistry.h"
#include "common/rest/configdb.h"
#include "common/rest/entitytype.h"

#include <QString>
#include <QVariant>

#include <limits>

namespace vek::rest {

// A feature registered with the configuration store that the registry holds; null when any link is
// missing.
template <class Feature> Feature *storeFeature(const ServiceRegistry *registry)
{
    const ConfigDb *store = registry ? registry->get<ConfigDb>() : nullptr;
    const ServiceRegistry *features = store && store->storage() ? store->storage()->registry : nullptr;
    return features ? features->get<Feature>() : nullptr;
}

// The per-type operations of a feature serve its own entity type only.
inline void checkEntityType(EntityType served, EntityType requested)
{
    if (requested != served)
        throw Exception(QStringLiteral("Invalid entity type requested"), 0);
}

// The "setup" commands carry record ids as unsigned 16-bit values; a larger id must never be cut to
// another record's id, so it is refused before a command is sent.
inline bool fitsCommand(quint64 id)
{
    return id <= std::numeric_limits<quint16>::max();
}

// Runs an operation that reports into an error text and hands the text to an optional caller's pointer.
template <class Operation> auto withErrorText(QString *error, Operation &&operation)
{
    QString text;
    const auto result = operation(text);
    if (error)
        *error = text;
    return result;
}

inline QVariant idArgument(quint64 id)
{
    return QVariant::fromValue(quint16(id));
}

inline QVariant flag(quint8 value)
{
    return QVariant::fromValue(value);
}

} // namespace vek::rest
