/*
 * Holds two fixed lookup tables for entity types: one from the upper-case name to the type, one
 * from the number to the lower-case name. Both functions return a reference to a table that lives
 * until the program ends.
 */
#include "common/rest/entitytype.h"

namespace vek::rest {

// Function-local tables: built on first use, whatever the order of static initialisation.
const QMap<QString, EntityType> &entityTypesByName()
{
    static const QMap<QString, EntityType> names { { QStringLiteral("USER"), USER }, { QStringLiteral("ROLE"), ROLE },
        { QStringLiteral("ZONE"), ZONE }, { QStringLiteral("RULE"), RULE }, { QStringLiteral("WORKFLOW"), WORKFLOW },
        { QStringLiteral("DIRECTORY"), DIRECTORY }, { QStringLiteral("REPORT"), REPORT },
        { QStringLiteral("PRODUCT"), PRODUCT } };
    return names;
}

const QMap<int, QString> &entityTypeNames()
{
    // Keyed by int because 0, "invalid", is not an enumerator.
    static const QMap<int, QString> names { { 0, QStringLiteral("invalid") }, { USER, QStringLiteral("user") },
        { ROLE, QStringLiteral("role") }, { ZONE, QStringLiteral("zone") }, { RULE, QStringLiteral("rule") },
        { WORKFLOW, QStringLiteral("workflow") }, { DIRECTORY, QStringLiteral("directory") },
        { REPORT, QStringLiteral("report") } };
    return names;
}

} // namespace vek::rest
