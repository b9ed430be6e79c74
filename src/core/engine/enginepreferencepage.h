#pragma once

#include <QVariantList>
#include <QVariantMap>

namespace vek::core {

// One engine-dependent option page: whether to show it, its option fields and their default values
// (keyed by the short option key, without the page prefix).
struct EnginePreferencePage
{
    bool enabled = false;
    QVariantList fields;
    QVariantMap defaults;
};

} // namespace vek::core
