#pragma once

#include <QVariantMap>

namespace vek::test {

// The small policy schema of the schema engine's tests ("policy" fields "rule", "workflow", "settings").
QVariantMap testPolicySchema();

} // namespace vek::test
