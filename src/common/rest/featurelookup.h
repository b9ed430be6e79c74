#pragma once

#include "common/base/serviceregistry.h"
#include "common/rest/configdb.h"

namespace vek::rest {

// A feature registered with the configuration store that the registry holds; null when any link is
// missing.
template <class Feature> Feature *storeFeature(const ServiceRegistry *registry)
{
    const ConfigDb *store = registry ? registry->get<ConfigDb>() : nullptr;
    const ServiceRegistry *features = store && store->storage() ? store->storage()->registry : nullptr;
    return features ? features->get<Feature>() : nullptr;
}

} // namespace vek::rest
