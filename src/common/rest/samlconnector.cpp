/*
 * Passes SsoConnector the registry and four message ids for SAML directories.
 */
#include "common/rest/samlconnector.h"

namespace vek::rest {

SamlConnector::SamlConnector(ServiceRegistry *registry)
    : SsoConnector(registry, { 1020, 1021, 1014, 1013 })
{
}

} // namespace vek::rest
