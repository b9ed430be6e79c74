/*
 * Builds the rule set for OpenID Connect directories out of nested validators for the client
 * settings, the provider metadata and the role mapping. The mapping rules cannot be judged alone:
 * they need the claims and scopes from the same body's "idp" object. One shared match validator
 * carries these from the "idp" rule to the "role" rule, so "idp" has to be checked first.
 */
#include "common/rest/oidcdirectoryvalidator.h"

#include "common/rest/userdirectory.h"

#include <QSet>

namespace vek::rest {

namespace {

class OidcSpValidator : public EntityValidator
{
public:
    OidcSpValidator()
        : EntityValidator(QStringLiteral("OidcSp"))
    {
        addRule(QStringLiteral("login_url"), true,
            urlRule
                & patternRule(QStringLiteral("^(.+)\\/ssologin\\/oidc\\/(.+)$"),
                    QStringLiteral("Login URL format does not match")));
        addRule(QStringLiteral("client_id"), true, nonEmptyString);
        addRule(QStringLiteral("client_secret"), true, nonEmptyString);
        addRule(QStringLiteral("support_logout_url"), true, isBoolean);
        addRule(QStringLiteral("logout_url"), false,
            urlRule
                & patternRule(QStringLiteral("^(.+)\\/ssologout\\/oidc\\/(.+)$"),
                    QStringLiteral("Logout URL format does not match")));
    }
};

class OidcIdpValidator : public EntityValidator
{
public:
    OidcIdpValidator()
        : EntityValidator(QStringLiteral("OidcIdp"))
    {
        addRule(QStringLiteral("issuer"), false, nonEmptyString);
        addRule(QStringLiteral("authorization_endpoint"), true, urlRule);
        addRule(QStringLiteral("token_endpoint"), true, urlRule);
        addRule(QStringLiteral("userinfo_endpoint"), true, urlRule);
        // These claims and the scopes below are more than metadata: they become the sets that the
        // role mapping is checked against.
        addRule(QStringLiteral("claims_supported"), true, nonEmptyList & stringList);
        addRule(QStringLiteral("grant_types_supported"), true, nonEmptyList & stringList);
        addRule(QStringLiteral("scopes_supported"), true, nonEmptyList & stringList);
        addRule(QStringLiteral("end_session_endpoint"), false, urlRule);
    }
};

// A mapping entry also names the scope that delivers its claim; both must be declared by the provider
// of the same directory object, whose "idp" rule fills the sets before the "role" rule runs.
class OidcMatchValidator : public SsoMatchValidator
{
public:
    explicit OidcMatchValidator(ServiceRegistry *registry)
        : SsoMatchValidator(registry)
    {
        // The rule captures this, so the object must stay at its address for as long as the rule
        // can run; it is created on the heap and shared by pointer, not copied. Comparison is
        // exact: with the claims "email" and "groups", the key "groups" passes and "Groups" fails.
        addRule(QStringLiteral("key"), true, [this](const QVariant &value, QString &error) {
            return supportedClaims.contains(value.toString())
                || failWith(error, QStringLiteral("Unsupported matching key"));
        });
        addRule(
            QStringLiteral("scope"), true, nonEmptyString & [this](const QVariant &value, QString &error) {
                return supportedScopes.contains(value.toString())
                    || failWith(error, QStringLiteral("Unsupported matching scope"));
            });
    }
    ~OidcMatchValidator() override = default;

    QSet<QString> supportedClaims;
    QSet<QString> supportedScopes;
};

// Turns a list value into a set for lookups; a value that is no list of texts ends as an empty set
// or a set of what converts.
QSet<QString> textSet(const QVariant &list)
{
    const QStringList texts = list.toStringList();
    return QSet<QString>(texts.begin(), texts.end());
}

} // namespace

OidcDirectoryValidator::OidcDirectoryValidator(ServiceRegistry *registry)
    : SsoDirectoryValidator(QStringLiteral("OpenID Connect (OIDC)"), registry, 2014)
{
    // Both role validators are shared pointers because the rules outlive this constructor; the
    // "idp" rule's captured copy also keeps the match validator alive.
    const auto match = QSharedPointer<OidcMatchValidator>::create(registry);
    const auto defaultRole = QSharedPointer<SsoDefaultRoleValidator>::create(registry);
    addRule(
        QStringLiteral("version"), true, nonEmptyString & [](const QVariant &value, QString &error) {
            return value.toString() == QLatin1String("1.0") || failWith(error, QStringLiteral("Unsupported version"));
        });
    addRule(QStringLiteral("user_identified_by"), true, nonEmptyString);
    addRule(QStringLiteral("sp"), true, nonEmptyObject & nestedRule<OidcSpValidator>());
    // The last part of this rule records and does not judge, hence its constant true. It replaces
    // both sets, so claims from a previously checked directory do not carry over to the next one.
    addRule(
        QStringLiteral("idp"), true,
        nonEmptyObject & nestedRule<OidcIdpValidator>() & [match](const QVariant &value, QString &) {
            const QVariantMap idp = value.toMap();
            match->supportedClaims = textSet(idp.value(QStringLiteral("claims_supported")));
            match->supportedScopes = textSet(idp.value(QStringLiteral("scopes_supported")));
            return true;
        });
    // Receives the same match object that the "idp" rule fills; a separate instance would have
    // empty sets and refuse every mapping key.
    addRule(QStringLiteral("role"), true, SsoNewRoleFunctor(match, defaultRole));
}

} // namespace vek::rest
