/*
 * Gives the common core facade its schema name and version.
 */
#include "core/scan/instancedb.h"

namespace vek::core {

InstanceDb::InstanceDb(const Clock *clock)
    : CoreDbPrivate(QStringLiteral("register"), RegisterSchemaVersion, clock)
{
}

} // namespace vek::core
