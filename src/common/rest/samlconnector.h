#pragma once

#include "common/rest/ssoconnector.h"

namespace vek::rest {

// A SAML directory's connector: the module's SAML message ids, nothing else of its own.
class SamlConnector : public SsoConnector
{
public:
    explicit SamlConnector(ServiceRegistry *registry);
};

} // namespace vek::rest
