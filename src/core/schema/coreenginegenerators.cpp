/*
 * Turns package lists of the update pool into selector choices. Both generators ask the pool anew
 * at every generate() and differ only in the list they request; choices() shapes the result.
 */
#include "core/schema/coreenginegenerators.h"

#include "core/engine/updatepool.h"

namespace vek::core {

namespace {

// The two lists run in parallel: entries at the same index come from the same package. No packages
// gives two empty lists.
QVariantMap choices(const update::Packages &packages)
{
    QVariantList values;
    QVariantList labels;
    for (const update::Package &package : packages) {
        values.append(package.engineId);
        labels.append(package.name);
    }
    return { { QStringLiteral("values"), values }, { QStringLiteral("labels"), labels } };
}

} // namespace

CoreSchemaEngineGenerator::CoreSchemaEngineGenerator(UpdatePool *pool)
    : m_pool(pool)
{
}

CoreSchemaEngineGenerator::~CoreSchemaEngineGenerator() = default;

QVariantMap CoreSchemaEngineGenerator::generate()
{
    return choices(m_pool->getGlobalAVNames());
}

CoreSchemaMandatoryEngineGenerator::CoreSchemaMandatoryEngineGenerator(UpdatePool *pool)
    : m_pool(pool)
{
}

CoreSchemaMandatoryEngineGenerator::~CoreSchemaMandatoryEngineGenerator() = default;

QVariantMap CoreSchemaMandatoryEngineGenerator::generate()
{
    return choices(m_pool->listEnginePackages());
}

} // namespace vek::core
