#pragma once

#include "common/base/serviceregistry.h"
#include "common/rest/configdb.h"

#include <QString>

namespace vek::rest {

// A feature registered with the configuration store that the registry holds; null when any link is
// missing.
template <class Feature> Feature *storeFeature(const ServiceRegistry *registry)
{
    const ConfigDb *store = registry ? registry->get<ConfigDb>() : nullptr;
    const ServiceRegistry *features = store && store->storage() ? store->storage()->registry : nullptr;
    return features ? features->get<Feature>() : nullptr;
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

} // namespace vek::rest
