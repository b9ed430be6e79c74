#pragma once

#include "common/rest/ssoconnector.h"

#include <QStringList>
#include <QVariantList>

namespace vek::rest {

// An OpenID Connect directory's connector: the module also gets the scopes to ask the provider for.
class OidcConnector : public SsoConnector
{
public:
    explicit OidcConnector(ServiceRegistry *registry);

    // "sp" gets "scopes": those the role-mapping entries name, or "profile" for a default role.
    bool setUp(const UserDirectory &directory) override;

    // The distinct non-empty "scope" texts of the entries, in no defined order.
    static QStringList scopesFromRoleDetails(const QVariantList &entries);
};

} // namespace vek::rest
