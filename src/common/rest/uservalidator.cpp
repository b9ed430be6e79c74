/*
 * Builds the rule tables for user bodies. The constructors here only add rules; applying them is
 * left to the base class. The shared constructor runs first, so a local or LDAP validator holds
 * the common keys as well as its own.
 */
#include "common/rest/uservalidator.h"

namespace vek::rest {

// The kind gets "User" appended for the base class, so "Local" becomes "LocalUser".
UserValidator::UserValidator(const QString &typeName)
    : EntityValidator(typeName + QStringLiteral("User"))
{
    addRule(QStringLiteral("name"), true, nonEmptyString & noForbiddenCharacters);
    addRule(QStringLiteral("directory_id"), true, nonZeroUnsigned);
    addRule(QStringLiteral("display_name"), true, nonEmptyString);
    addRule(QStringLiteral("roles"), true, roleIdList);
    addRule(QStringLiteral("ui_settings"), false, nonEmptyObject);
    addRule(QStringLiteral("last_seen_ip"), false, ipAddress);
    addRule(QStringLiteral("last_seen_timestamp"), false, integer);
}

LocalUserValidator::LocalUserValidator()
    : UserValidator(QStringLiteral("Local"))
{
    addRule(QStringLiteral("password"), true, nonEmptyString);
    addRule(QStringLiteral("email"), true, nonEmptyString & email);
    // The other text keys here start from nonEmptyString; with isString, refusing an empty key is
    // left to the apiKey term.
    addRule(QStringLiteral("api_key"), false, isString & apiKey);
    addRule(QStringLiteral("last_password_change_timestamp"), false, integer);
    addRule(QStringLiteral("password_expiry_date"), false, integer);
    addRule(QStringLiteral("reset_password_token"), false, nonEmptyString);
    addRule(QStringLiteral("reset_password_token_expiry_date"), false, integer);
}

LdapUserValidator::LdapUserValidator()
    : UserValidator(QStringLiteral("Ldap"))
{
    addRule(QStringLiteral("dn"), true, nonEmptyString);
    addRule(QStringLiteral("email"), false, nonEmptyString & email);
    addRule(QStringLiteral("group"), true, isBoolean);
}

} // namespace vek::rest
