#pragma once

#include "common/rest/ssodirectoryvalidator.h"

namespace vek::rest {

// A SAML directory: version "2.0", identity provider with its sign-in and sign-out bindings, service
// provider settings and a role assignment whose mapping entries hold only "key" and "values".
class SamlDirectoryValidator : public SsoDirectoryValidator
{
public:
    explicit SamlDirectoryValidator(ServiceRegistry *registry);
};

} // namespace vek::rest
