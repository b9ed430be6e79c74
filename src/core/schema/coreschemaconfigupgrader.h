#pragma once

namespace vek::schemaconfig {
class SchemaConfigUpgrader;
}

namespace vek::core {

// The chain that carries a stored policy document of any version from 1.0 on to 13.0. The caller owns
// the result (the schema engine, once handed over with setUpgrader).
schemaconfig::SchemaConfigUpgrader *makeCoreSchemaConfigUpgrader();

} // namespace vek::core
