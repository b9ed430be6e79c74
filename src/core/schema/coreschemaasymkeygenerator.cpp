/*
 * Returns the key manager's selector map as it stands; the manager is not owned, must not be null
 * and must outlive the generator.
 */
#include "core/schema/coreschemaasymkeygenerator.h"

#include "common/rest/asymmetrickeymanager.h"

namespace vek::core {

CoreSchemaAsymKeyGenerator::CoreSchemaAsymKeyGenerator(rest::AsymmetricKeyManager *keyManager)
    : m_keyManager(keyManager)
{
}

CoreSchemaAsymKeyGenerator::~CoreSchemaAsymKeyGenerator() = default;

QVariantMap CoreSchemaAsymKeyGenerator::generate()
{
    return m_keyManager->selectorValues();
}

} // namespace vek::core
