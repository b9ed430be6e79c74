#pragma once

#include "common/rest/ssodirectoryvalidator.h"

namespace vek::rest {

// An OpenID Connect directory: version "1.0", client settings, provider metadata and a role assignment
// whose mapping entries name claims and scopes the provider declares.
class OidcDirectoryValidator : public SsoDirectoryValidator
{
public:
    explicit OidcDirectoryValidator(ServiceRegistry *registry);
};

} // namespace vek::rest
