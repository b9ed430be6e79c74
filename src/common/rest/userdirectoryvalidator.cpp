/*
 * Checks the description of a user directory key by key, with one validator for each directory
 * kind. The constructors register each key together with a check; a check returns false and leaves
 * a short code such as "INVALID" in its error text. Base constructors run first, so a local, LDAP
 * or Active Directory description is held to the shared keys as well as to those of its kind.
 * Nested objects and server entries go to validators of their own, built on the spot, whose code
 * becomes the code of the outer check.
 */
#include "common/rest/userdirectoryvalidator.h"

#include "common/rest/ldapserver.h"

namespace vek::rest {

namespace {

// Returns false so that a check can end in "condition || fail(...)"; the code is then written only
// when the condition does not hold.
bool fail(QString &error, const QString &text)
{
    error = text;
    return false;
}

class LdapServerValidator : public EntityValidator
{
public:
    LdapServerValidator();
};

class LdapSchemaValidator : public EntityValidator
{
public:
    LdapSchemaValidator();
};

class LdapSchemaPartValidator : public EntityValidator
{
public:
    explicit LdapSchemaPartValidator(const QString &name);
};

class LdapSchemaUserPartValidator : public LdapSchemaPartValidator
{
public:
    LdapSchemaUserPartValidator();
};

class LdapSchemaGroupPartValidator : public LdapSchemaPartValidator
{
public:
    LdapSchemaGroupPartValidator();
};

// Plain functions, so that no rule depends on the order in which file-level objects are built.
bool ldapEncryptionRule(const QVariant &value, QString &error)
{
    return ldapEncryptionFromName(value.toString()) != 0 || fail(error, QStringLiteral("INVALID"));
}

bool ldapServersRule(const QVariant &value, QString &error)
{
    if (value.typeId() != QMetaType::QVariantList)
        return fail(error, QStringLiteral("INVALID"));
    const QVariantList servers = value.toList();
    for (const QVariant &server : servers) {
        // An entry that is not an object is checked as an empty one, so the server rules decide on
        // it too. The first refused entry gives the code for the whole list.
        const QVariantMap entry = server.typeId() == QMetaType::QVariantMap ? server.toMap() : QVariantMap();
        const QString code = LdapServerValidator().validateNew(entry);
        if (!code.isEmpty())
            return fail(error, code);
    }
    return true;
}

// The map checked by a nested validator, whose code becomes the rule's.
template <class Validator> bool nestedObjectRule(const QVariant &value, QString &error)
{
    if (value.typeId() != QMetaType::QVariantMap)
        return fail(error, QStringLiteral("INVALID"));
    // The nested validator answers with an empty code on success, so a passing check also clears
    // earlier text in error.
    error = Validator().validateNew(value.toMap());
    return error.isEmpty();
}

bool singleEntryListRule(const QVariant &value, QString &error)
{
    // Both run; the later failure text wins.
    const bool nonEmpty = EntityValidator::nonEmptyList(value, error);
    const bool strings = EntityValidator::stringList(value, error);
    if (!nonEmpty || !strings)
        return false;
    // Reached only with a non-empty list of strings, so "SIZE" stands for two or more entries.
    return value.toList().size() == 1 || fail(error, QStringLiteral("SIZE"));
}

// Accepts two shapes: "anonymous" true with neither "user" nor "password", or both of these as
// non-empty strings with "anonymous" absent or false. So anonymous true plus a user gives
// "INTERNAL", a user alone gives "MISSING", and an "anonymous" that is not a boolean gives
// "INVALID FORMAT" before the other keys are looked at. A value that is not an object counts as an
// empty one and ends as "MISSING".
bool ldapBindRule(const QVariant &value, QString &error)
{
    const QVariantMap bind = value.typeId() == QMetaType::QVariantMap ? value.toMap() : QVariantMap();
    const QString user = QStringLiteral("user");
    const QString password = QStringLiteral("password");
    const auto anonymous = bind.constFind(QStringLiteral("anonymous"));
    if (anonymous != bind.constEnd()) {
        QString ignored;
        if (!EntityValidator::isBoolean(*anonymous, ignored))
            return fail(error, QStringLiteral("INVALID FORMAT"));
        if (anonymous->toBool())
            return !(bind.contains(user) || bind.contains(password)) || fail(error, QStringLiteral("INTERNAL"));
    }
    if (!bind.contains(user) || !bind.contains(password))
        return fail(error, QStringLiteral("MISSING"));
    return EntityValidator::nonEmptyString(bind.value(user), error)
        && EntityValidator::nonEmptyString(bind.value(password), error);
}

LdapServerValidator::LdapServerValidator()
    : EntityValidator(QStringLiteral("LdapServer"))
{
    addRule(QStringLiteral("host"), true, nonEmptyString & url);
    addRule(QStringLiteral("port"), true, unsignedInteger);
    addRule(QStringLiteral("encryption"), true, ldapEncryptionRule);
}

LdapSchemaValidator::LdapSchemaValidator()
    : EntityValidator(QStringLiteral("LdapSchema"))
{
    addRule(QStringLiteral("user"), true, nestedObjectRule<LdapSchemaUserPartValidator>);
    addRule(QStringLiteral("group"), true, nestedObjectRule<LdapSchemaGroupPartValidator>);
}

LdapSchemaPartValidator::LdapSchemaPartValidator(const QString &name)
    : EntityValidator(name)
{
    addRule(QStringLiteral("object_classes"), true, singleEntryListRule);
    addRule(QStringLiteral("account_attributes"), true, singleEntryListRule);
    addRule(QStringLiteral("display_name_attributes"), true, singleEntryListRule);
}

LdapSchemaUserPartValidator::LdapSchemaUserPartValidator()
    : LdapSchemaPartValidator(QStringLiteral("LdapSchemaUserPart"))
{
    addRule(QStringLiteral("email_attributes"), false, singleEntryListRule);
}

LdapSchemaGroupPartValidator::LdapSchemaGroupPartValidator()
    : LdapSchemaPartValidator(QStringLiteral("LdapSchemaGroupPart"))
{
}

// Servers, bind and base names, shared by the LDAP and Active Directory kinds.
QList<EntityValidator::KeyRule> ldapKeyRules()
{
    return { { QStringLiteral("servers"), true, EntityValidator::nonEmptyList & ldapServersRule },
        { QStringLiteral("bind"), true, EntityValidator::nonEmptyObject & ldapBindRule },
        { QStringLiteral("user_base_dn"), true, EntityValidator::nonEmptyString },
        { QStringLiteral("group_base_dn"), true, EntityValidator::nonEmptyString } };
}

} // namespace

UserDirectoryValidator::UserDirectoryValidator(const QString &typeName)
    : EntityValidator(typeName + QStringLiteral("Directory"))
{
    addRule(QStringLiteral("name"), true, nonEmptyString & noForbiddenCharacters);
    addRule(QStringLiteral("enabled"), false, isBoolean);
    // The lambda keeps its own copy of typeName, because the rule is run after the constructor's
    // argument is gone.
    addRule(
        QStringLiteral("type"), true, nonEmptyString & [typeName](const QVariant &value, QString &error) {
            return value.toString() == typeName || fail(error, QStringLiteral("INVALID"));
        });
}

LocalUserDirectoryValidator::LocalUserDirectoryValidator()
    : UserDirectoryValidator(QStringLiteral("Local"))
{
    addRule(QStringLiteral("lockout_timeout"), true, unsignedInteger);
    addRule(QStringLiteral("lockout_attempts"), true, unsignedInteger);
}

LdapUserDirectoryValidator::LdapUserDirectoryValidator()
    : UserDirectoryValidator(QStringLiteral("LDAP"))
{
    // Appended to the rules the base constructor has already registered, so name, enabled and type
    // stay in force.
    m_rules.append(ldapKeyRules());
    addRule(QStringLiteral("schema"), true, nestedObjectRule<LdapSchemaValidator>);
}

AdUserDirectoryValidator::AdUserDirectoryValidator()
    : UserDirectoryValidator(QStringLiteral("Active Directory"))
{
    m_rules.append(ldapKeyRules());
}

} // namespace vek::rest
