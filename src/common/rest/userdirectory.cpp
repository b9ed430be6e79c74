/*
 * Translates user directories between request maps, the stored record and the answered JSON form.
 * Creation starts from an empty record, while modification edits an existing one in place, and
 * both fill the same `details` map, whose keys depend on the directory type. Names, secrets and
 * units change on the way: lockout minutes become milliseconds, and passwords are left out or
 * masked when answered. Single sign-on directories share one path that copies most request keys as
 * they come, so that path needs a complete map even for a modification.
 */
#include "common/rest/userdirectory.h"

#include "common/rest/ldapserver.h"

#include <QUrl>

#include <limits>

namespace vek::rest {

namespace {

const QString LockoutTimeoutKey = QStringLiteral("lockout_timeout");
const QString LockoutAttemptsKey = QStringLiteral("lockout_attempts");
const QString ServersKey = QStringLiteral("servers");
const QString BindKey = QStringLiteral("bind");
const QString UserKey = QStringLiteral("user");
const QString PasswordKey = QStringLiteral("password");
const QString GroupKey = QStringLiteral("group");
const QString SchemaKey = QStringLiteral("schema");
const QString UserBaseKey = QStringLiteral("user_base_dn");
const QString GroupBaseKey = QStringLiteral("group_base_dn");
const QString NameKey = QStringLiteral("name");
const QString EnabledKey = QStringLiteral("enabled");

// Divides on the way out in toJson and multiplies on the way in, so both directions must use this
// one factor.
constexpr quint32 MillisecondsPerMinute = 60000;
// The most whole minutes that fit the 32-bit millisecond field.
constexpr quint32 MaximumLockoutMinutes = std::numeric_limits<quint32>::max() / MillisecondsPerMinute;

// Five minutes give 300000. The limit is 4294967295 / 60000 = 71582 whole minutes, or 4294920000
// milliseconds, so a request for 100000 minutes is stored as 71582. A missing or unreadable value
// gives 0.
QVariant lockoutMilliseconds(const QVariant &minutes)
{
    // A larger request would wrap to a short lockout; it is held at the longest one that fits. All 64 bits
    // are read, as a 32-bit read keeps only the low bits of a larger number.
    const quint32 held = quint32(qMin<qulonglong>(minutes.toULongLong(), MaximumLockoutMinutes));
    return QVariant::fromValue(held * MillisecondsPerMinute);
}

// Each server passes through its typed form and back, so the record holds the shape that
// ldapServerToJson writes, in the order given. A value that is not a list gives an empty list.
QVariantList normalisedServers(const QVariant &servers)
{
    QVariantList list;
    const QVariantList given = servers.toList();
    for (const QVariant &server : given)
        list.append(ldapServerToJson(ldapServerFromJson(server.toMap())));
    return list;
}

// Both parts are present in the result even when the request names one or none; the absent part is
// then an empty map.
QVariantMap normalisedSchema(const QVariant &schema)
{
    const QVariantMap parts = schema.toMap();
    return { { UserKey, LdapSchema::fromJson(parts.value(UserKey).toMap()).toJson() },
        { GroupKey, LdapSchema::fromJson(parts.value(GroupKey).toMap()).toJson() } };
}

// The bind user and password. A bind that names the stored user without a password keeps the stored
// password: the JSON form never shows it, so a round trip of that form would otherwise erase it.
void applyBind(const QVariant &bindValue, QVariantMap &details, bool keepStoredPassword)
{
    const QVariantMap bind = bindValue.toMap();
    QString user;
    QString password;
    // An anonymous bind wins over a user sent along with it: both texts stay empty, and toJson
    // reads the empty user as anonymous.
    if (!bind.value(QStringLiteral("anonymous")).toBool()) {
        user = bind.value(UserKey).toString();
        // A password that is present is taken even when it is empty, so a caller can clear it.
        // Only an absent key can fall back to the stored one, and only for the same user: a
        // changed user without a password ends up with an empty one.
        if (bind.contains(PasswordKey))
            password = bind.value(PasswordKey).toString();
        else if (keepStoredPassword && user == details.value(UserKey).toString())
            password = details.value(PasswordKey).toString();
    }
    // Written last, because the comparison above still needs the stored user and password.
    details.insert(UserKey, user);
    details.insert(PasswordKey, password);
}

// An absent key keeps the stored text, while a key that is present without a usable text stores an
// empty one.
void copyText(const QVariantMap &json, const QString &key, QVariantMap &details)
{
    if (json.contains(key))
        details.insert(key, json.value(key).toString());
}

} // namespace

const QMap<QString, int> &userDirectoryTypes()
{
    // These names are also what the feature passes to the database and reads back as the type, so
    // a renamed entry would make rows stored under the old name read as type 0. The numbers must
    // stay unique for typeName to find the right name.
    static const QMap<QString, int> types { { QStringLiteral("Local"), UserDirectory::Local },
        { QStringLiteral("LDAP"), UserDirectory::Ldap },
        { QStringLiteral("Active Directory"), UserDirectory::ActiveDirectory },
        { QStringLiteral("OpenID Connect (OIDC)"), UserDirectory::Oidc },
        { QStringLiteral("Security Assertion Markup Language (SAML)"), UserDirectory::Saml } };
    return types;
}

const QSet<QString> &directoryBaseKeys()
{
    // Filled on the first call from constants of this file, so it must not be called while static
    // objects of other files are still being built.
    static const QSet<QString> keys { EnabledKey, NameKey, QStringLiteral("type") };
    return keys;
}

const EntityValidator::Rule urlRule = [](const QVariant &value, QString &error) {
    const QUrl url(value.toString(), QUrl::StrictMode);
    if (url.isValid() && url.scheme().contains(QLatin1String("http")) && !url.host(QUrl::FullyDecoded).isEmpty()
        && !url.path(QUrl::FullyDecoded).isEmpty())
        return true;
    error = QStringLiteral("INVALID FORMAT");
    return false;
};

// A missing key gives an empty list, and a single text becomes a list of one.
LdapSchema LdapSchema::fromJson(const QVariantMap &json)
{
    LdapSchema schema;
    schema.object_classes = json.value(QStringLiteral("object_classes")).toStringList();
    schema.account_attributes = json.value(QStringLiteral("account_attributes")).toStringList();
    schema.display_name_attributes = json.value(QStringLiteral("display_name_attributes")).toStringList();
    schema.email_attributes = json.value(QStringLiteral("email_attributes")).toStringList();
    return schema;
}

QVariantMap LdapSchema::toJson() const
{
    QVariantMap json;
    const std::pair<const char *, const QStringList *> lists[]
        = { { "object_classes", &object_classes }, { "account_attributes", &account_attributes },
              { "display_name_attributes", &display_name_attributes }, { "email_attributes", &email_attributes } };
    for (const auto &[key, list] : lists) {
        // Leaving out empty lists loses nothing, since fromJson reads a missing key as an empty
        // list.
        if (!list->isEmpty())
            json.insert(QLatin1String(key), *list);
    }
    return json;
}

UserDirectory::UserDirectory()
    : BaseEntity(DIRECTORY)
{
}

UserDirectory UserDirectory::fromLocalJson(const QVariantMap &json)
{
    UserDirectory directory;
    directory.name = json.value(NameKey).toString().toUpper();
    directory.directory_type = typeFromName(json.value(QStringLiteral("type")).toString());
    // A new directory is enabled unless the request says otherwise.
    directory.enabled = json.value(EnabledKey, true).toBool();
    directory.details.insert(LockoutTimeoutKey, lockoutMilliseconds(json.value(LockoutTimeoutKey)));
    directory.details.insert(LockoutAttemptsKey, QVariant::fromValue(json.value(LockoutAttemptsKey).toUInt()));
    return directory;
}

UserDirectory UserDirectory::fromLdapJson(const QVariantMap &json)
{
    UserDirectory directory;
    directory.name = json.value(NameKey).toString().toUpper();
    directory.directory_type = typeFromName(json.value(QStringLiteral("type")).toString());
    directory.enabled = json.value(EnabledKey, true).toBool();
    directory.details.insert(ServersKey, normalisedServers(json.value(ServersKey)));
    // A new record has no stored password to fall back on.
    applyBind(json.value(BindKey), directory.details, false);
    directory.details.insert(UserBaseKey, json.value(UserBaseKey).toString());
    directory.details.insert(GroupBaseKey, json.value(GroupBaseKey).toString());
    // Active Directory records get no schema entry, and toJson then omits the key as well.
    if (directory.directory_type == Ldap)
        directory.details.insert(SchemaKey, normalisedSchema(json.value(SchemaKey)));
    return directory;
}

UserDirectory UserDirectory::fromOidcJson(const QVariantMap &json)
{
    return fromSsoJson(Oidc, json);
}

UserDirectory UserDirectory::fromSamlJson(const QVariantMap &json)
{
    return fromSsoJson(Saml, json);
}

UserDirectory UserDirectory::fromSsoJson(int directoryType, const QVariantMap &json)
{
    UserDirectory directory;
    // Taken from the argument, because applySso skips the "type" key of the map.
    directory.directory_type = directoryType;
    applySso(directory, json);
    return directory;
}

void UserDirectory::modifyLocal(const QVariantMap &json, UserDirectory &directory)
{
    if (json.contains(NameKey))
        directory.name = json.value(NameKey).toString().toUpper();
    if (json.contains(EnabledKey))
        directory.enabled = json.value(EnabledKey).toBool();
    if (json.contains(LockoutTimeoutKey))
        directory.details.insert(LockoutTimeoutKey, lockoutMilliseconds(json.value(LockoutTimeoutKey)));
    if (json.contains(LockoutAttemptsKey))
        directory.details.insert(LockoutAttemptsKey, QVariant::fromValue(json.value(LockoutAttemptsKey).toUInt()));
}

void UserDirectory::modifyLdap(const QVariantMap &json, UserDirectory &directory)
{
    if (json.contains(NameKey))
        directory.name = json.value(NameKey).toString().toUpper();
    if (json.contains(EnabledKey))
        directory.enabled = json.value(EnabledKey).toBool();
    if (json.contains(ServersKey))
        directory.details.insert(ServersKey, normalisedServers(json.value(ServersKey)));
    // The bind is replaced as a whole, but sending the same user without a password keeps the
    // stored password.
    if (json.contains(BindKey))
        applyBind(json.value(BindKey), directory.details, true);
    copyText(json, UserBaseKey, directory.details);
    copyText(json, GroupBaseKey, directory.details);
    if (directory.directory_type == Ldap && json.contains(SchemaKey))
        directory.details.insert(SchemaKey, normalisedSchema(json.value(SchemaKey)));
}

void UserDirectory::modifySso(const QVariantMap &json, UserDirectory &directory)
{
    applySso(directory, json);
}

// Name and enabled are set even when their keys are missing, which would give an empty name and a
// disabled directory. A modification therefore needs the stored values merged in first, as
// mergeDirectoryData does. Details whose keys are not in the map stay as they were.
void UserDirectory::applySso(UserDirectory &directory, const QVariantMap &json)
{
    directory.name = json.value(NameKey).toString();
    directory.enabled = json.value(EnabledKey).toBool();
    // Set before the loop, so a value of this key in the map replaces it.
    directory.details.insert(QStringLiteral("allow_local_user"), false);
    for (auto it = json.cbegin(); it != json.cend(); ++it) {
        if (directoryBaseKeys().contains(it.key()))
            continue;
        if (it.key() == QLatin1String("sp")) {
            // Works on a copy, so the caller's map keeps the fields that are removed here.
            QVariantMap sp = it.value().toMap();
            removeUnsupportedSsoFields(sp);
            directory.details.insert(it.key(), sp);
        } else {
            directory.details.insert(it.key(), it.value());
        }
    }
}

void UserDirectory::ssoDetailsToJson(QVariantMap &out, const QVariantMap &details, const QString &secretKey)
{
    // The details are laid out at the top level of the answer, next to the id and name, and not
    // nested under a key of their own.
    for (auto it = details.cbegin(); it != details.cend(); ++it)
        out.insert(it.key(), it.value());
    const auto spEntry = out.constFind(QStringLiteral("sp"));
    if (spEntry == out.constEnd())
        return;
    QVariantMap sp = spEntry->toMap();
    const auto secret = sp.find(secretKey);
    // The mask keeps the length: "abcd" becomes "****". On a modification the feature recognises a
    // text of stars alone and keeps the stored secret.
    if (secret != sp.end())
        *secret = QString(secret->toString().size(), QLatin1Char('*'));
    out.insert(QStringLiteral("sp"), sp);
}

// No directory type has the number 0, so callers can use it as the sign of an unknown name.
int UserDirectory::typeFromName(const QString &name)
{
    return userDirectoryTypes().value(name, 0);
}

QString UserDirectory::typeName(int directoryType)
{
    const QMap<QString, int> &types = userDirectoryTypes();
    for (auto it = types.cbegin(); it != types.cend(); ++it) {
        if (it.value() == directoryType)
            return it.key();
    }
    return QStringLiteral("content_invalid");
}

QVariantMap UserDirectory::toJson() const
{
    QVariantMap json { { QStringLiteral("id"), QVariant::fromValue(id) }, { NameKey, name },
        { QStringLiteral("type"), typeName(directory_type) }, { EnabledKey, enabled } };
    switch (directory_type) {
    case Local:
        // Whole minutes only: 300000 gives 5, and a stored 90000 would give 1.
        json.insert(
            LockoutTimeoutKey, QVariant::fromValue(details.value(LockoutTimeoutKey).toUInt() / MillisecondsPerMinute));
        json.insert(LockoutAttemptsKey, QVariant::fromValue(details.value(LockoutAttemptsKey).toUInt()));
        break;
    case Ldap:
    case ActiveDirectory: {
        const QString user = details.value(UserKey).toString();
        // An empty stored user is how an anonymous bind is recorded, so it is turned back into
        // that flag here.
        json.insert(BindKey,
            user.isEmpty() ? QVariantMap { { QStringLiteral("anonymous"), true } } : QVariantMap { { UserKey, user } });
        json.insert(ServersKey, details.value(ServersKey).toList());
        json.insert(UserBaseKey, details.value(UserBaseKey).toString());
        json.insert(GroupBaseKey, details.value(GroupBaseKey).toString());
        if (details.contains(SchemaKey))
            json.insert(SchemaKey, details.value(SchemaKey).toMap());
        break;
    }
    case Oidc:
        ssoDetailsToJson(json, details, QStringLiteral("client_secret"));
        break;
    case Saml:
        ssoDetailsToJson(json, details, QStringLiteral("private_key"));
        break;
    // An unknown type answers with the common fields alone.
    default:
        break;
    }
    return json;
}

} // namespace vek::rest
