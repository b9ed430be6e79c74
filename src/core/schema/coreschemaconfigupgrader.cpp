/*
 * Assembles the steps that raise a stored policy document one version at a time. The list runs in
 * rising order, each step starting at the version where the one before it ends, and the finished
 * upgrader takes the step objects, to which no pointer is kept here.
 */
#include "core/schema/coreschemaconfigupgrader.h"

#include "common/schemaconfig/schemaconfigupgrader.h"
#include "core/schema/coreschemaconfigupgrader10to11.h"
#include "core/schema/coreschemaconfigupgrader11to12.h"
#include "core/schema/coreschemaconfigupgrader12to13.h"
#include "core/schema/coreschemaconfigupgrader1to2.h"
#include "core/schema/coreschemaconfigupgrader2to3.h"
#include "core/schema/coreschemaconfigupgrader3to4.h"
#include "core/schema/coreschemaconfigupgrader4to5.h"
#include "core/schema/coreschemaconfigupgrader5_2to6.h"
#include "core/schema/coreschemaconfigupgrader6_1to7.h"
#include "core/schema/coreschemaconfigupgrader7to8.h"
#include "core/schema/coreschemaconfigupgrader8to9.h"
#include "core/schema/coreschemaconfigupgrader9to10.h"

namespace vek::core {

// Empty steps close the gaps between real ones: 5.0 goes to 5.1 and on to 5.2, where 5_2to6 takes
// over, and 6.0 goes to 6.1 for 6_1to7. A step for a later version belongs at the end, starting
// from 13.0.
schemaconfig::SchemaConfigUpgrader *makeCoreSchemaConfigUpgrader()
{
    using Empty = schemaconfig::SchemaConfigUpgrader::EmptyUpgrader;
    // Versions 5.0, 5.1 and 6.0 changed nothing in the stored document.
    return new schemaconfig::SchemaConfigUpgrader({
        new CoreSchemaConfigUpgrader1to2,
        new CoreSchemaConfigUpgrader2to3,
        new CoreSchemaConfigUpgrader3to4,
        new CoreSchemaConfigUpgrader4to5,
        new Empty(5.0, 5.1),
        new Empty(5.1, 5.2),
        new CoreSchemaConfigUpgrader5_2to6,
        new Empty(6.0, 6.1),
        new CoreSchemaConfigUpgrader6_1to7,
        new CoreSchemaConfigUpgrader7to8,
        new CoreSchemaConfigUpgrader8to9,
        new CoreSchemaConfigUpgrader9to10,
        new CoreSchemaConfigUpgrader10to11,
        new CoreSchemaConfigUpgrader11to12,
        new CoreSchemaConfigUpgrader12to13,
    });
}

} // namespace vek::core
