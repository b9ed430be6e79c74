/*
 * Describes a valid SAML directory as a set of rules, one per key, which the inherited validation
 * applies. The identity provider and the service provider each have a validator of their own,
 * hooked into the directory's rules through nestedRule. The flag given to addRule says whether the
 * key is required.
 */
#include "common/rest/samldirectoryvalidator.h"

#include "common/rest/userdirectory.h"

namespace vek::rest {

namespace {

class SamlBindingValidator : public EntityValidator
{
public:
    SamlBindingValidator()
        : EntityValidator(QStringLiteral("SamlBinding"))
    {
        // The same rules serve sign-in and sign-out: once a binding object is given, it needs a
        // redirect URL, while the post URL may be left out.
        addRule(QStringLiteral("redirect"), true, urlRule);
        addRule(QStringLiteral("post"), false, urlRule);
    }
};

class SamlIdpValidator : public EntityValidator
{
public:
    SamlIdpValidator()
        : EntityValidator(QStringLiteral("SamlIdp"))
    {
        addRule(QStringLiteral("entity_id"), true, nonEmptyString);
        addRule(QStringLiteral("valid_until"), true, isString);
        addRule(QStringLiteral("authn_request_signed"), true, isBoolean);
        addRule(QStringLiteral("x509_cert"), true, nonEmptyString);
        addRule(QStringLiteral("login_method"), true, nestedRule<SamlBindingValidator>());
        // Sign-out as a whole is optional, unlike login_method above.
        addRule(QStringLiteral("logout_method"), false, nestedRule<SamlBindingValidator>());
    }
};

class SamlSpValidator : public EntityValidator
{
public:
    SamlSpValidator()
        : EntityValidator(QStringLiteral("SamlSp"))
    {
        // The three support_ flags must be sent, whether true or false, while private_key,
        // logout_url and entity_id may be left out under these rules.
        addRule(QStringLiteral("support_private_key"), true, isBoolean);
        addRule(QStringLiteral("private_key"), false, nonEmptyString);
        // The pattern needs at least one character on both sides of the fixed part:
        // "x/ssologin/saml/y" matches, "x/ssologin/saml/" does not.
        addRule(QStringLiteral("login_url"), true,
            urlRule
                & patternRule(QStringLiteral("^(.+)\\/ssologin\\/saml\\/(.+)$"),
                    QStringLiteral("Login URL format does not match")));
        addRule(QStringLiteral("error_url"), false, urlRule);
        addRule(QStringLiteral("support_logout_url"), true, isBoolean);
        addRule(QStringLiteral("logout_url"), false,
            urlRule
                & patternRule(QStringLiteral("^(.+)\\/ssologout\\/saml\\/(.+)$"),
                    QStringLiteral("Logout URL format does not match")));
        addRule(QStringLiteral("support_entity_id"), true, isBoolean);
        addRule(QStringLiteral("entity_id"), false, nonEmptyString);
    }
};

} // namespace

SamlDirectoryValidator::SamlDirectoryValidator(ServiceRegistry *registry)
    : SsoDirectoryValidator(QStringLiteral("Security Assertion Markup Language (SAML)"), registry, 1015)
{
    const auto match = QSharedPointer<SsoMatchValidator>::create(registry);
    const auto defaultRole = QSharedPointer<SsoDefaultRoleValidator>::create(registry);
    // The version is compared as exact text, so "2.00" is refused just like "1.1".
    addRule(
        QStringLiteral("version"), true, nonEmptyString & [](const QVariant &value, QString &error) {
            return value.toString() == QLatin1String("2.0") || failWith(error, QStringLiteral("Unsupported version"));
        });
    // A provider that is no object reads as an empty one, so its first required key is reported.
    addRule(QStringLiteral("idp"), true, nestedRule<SamlIdpValidator>());
    // Here nonEmptyObject is added, so an empty service provider is refused for being empty,
    // unlike an empty idp.
    addRule(QStringLiteral("sp"), true, nonEmptyObject & nestedRule<SamlSpValidator>());
    addRule(QStringLiteral("user_identified_by"), true, nonEmptyString);
    // The rule is used after this constructor has returned, so it is given shared pointers to both
    // role validators.
    addRule(QStringLiteral("role"), true, SsoNewRoleFunctor(match, defaultRole));
}

} // namespace vek::rest
