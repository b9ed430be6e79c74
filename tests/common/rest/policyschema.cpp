/*
 * Answers with whatever policySchema() returns, so callers need only QVariantMap.
 */
#include "policyschema.h"

#include "common/schemaconfig/testschema.h"

namespace vek::test {

QVariantMap testPolicySchema()
{
    return policySchema();
}

} // namespace vek::test
