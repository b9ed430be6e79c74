/*
 * Prepares an OpenID Connect directory for the shared single sign-on setup by adding the list of
 * scopes to its "sp" settings.
 */
#include "common/rest/oidcconnector.h"

#include "common/rest/userdirectory.h"

#include <QSet>

namespace vek::rest {

OidcConnector::OidcConnector(ServiceRegistry *registry)
    : SsoConnector(registry, { 2020, 2021, 2013, 2012 })
{
}

bool OidcConnector::setUp(const UserDirectory &directory)
{
    // The caller's directory is const, so the scopes go into a copy. "sp" is taken out, extended
    // and inserted again, since toMap() returns a separate map.
    UserDirectory copy = directory;
    QVariantMap sp = copy.details.value(QStringLiteral("sp")).toMap();
    const QVariant roleDetails = copy.details.value(QStringLiteral("role")).toMap().value(QStringLiteral("details"));
    // The shape of role.details decides: a list holds mapping entries, while anything else, a
    // missing value included, gets "profile".
    const QStringList scopes = roleDetails.typeId() == QMetaType::QVariantList
        ? scopesFromRoleDetails(roleDetails.toList())
        : QStringList { QStringLiteral("profile") };
    sp.insert(QStringLiteral("scopes"), scopes);
    copy.details.insert(QStringLiteral("sp"), sp);
    return SsoConnector::setUp(copy);
}

QStringList OidcConnector::scopesFromRoleDetails(const QVariantList &entries)
{
    // The set drops repeats: entries with the scopes "email", "" and "email" give a single
    // "email".
    QSet<QString> scopes;
    for (const QVariant &entry : entries) {
        const QString scope = entry.toMap().value(QStringLiteral("scope")).toString();
        if (!scope.isEmpty())
            scopes.insert(scope);
    }
    return scopes.values();
}

} // namespace vek::rest
