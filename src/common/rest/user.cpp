/*
 * Converts users and roles between request maps, objects and response maps, and applies change
 * requests to existing users. Data that depends on the kind of directory sits in a user's details
 * map: the two factory functions and the apply functions fill it, and toJson picks from it by
 * directory_type. Change requests are partial, so a missing key normally leaves its value as it
 * is. A refused request answers with a short code before the user is touched; an empty string
 * means it was applied.
 */
#include "common/rest/user.h"

#include <QDateTime>
#include <QJsonObject>

namespace vek::rest {

namespace {

const QString PasswordKey = QStringLiteral("password");
const QString SaltKey = QStringLiteral("salt");
const QString OldPasswordsKey = QStringLiteral("old_passwords");
const QString ResetTokenKey = QStringLiteral("reset_password_token");
const QString ResetExpiryKey = QStringLiteral("reset_password_token_expiry_date");
const QString LastChangeKey = QStringLiteral("last_password_change_timestamp");
const QString ExpiryKey = QStringLiteral("password_expiry_date");

// Copies a text member of the request into the details when present.
void copyText(const QVariantMap &request, const QString &key, QVariantMap &details)
{
    if (request.contains(key))
        details.insert(key, request.value(key).toString());
}

} // namespace

User::User()
    : BaseEntity(USER)
{
}

User::User(const QString &name, const QString &display_name, const QStringList &roles, const QVariantMap &ui_settings,
    const QVariantMap &details, quint64 id, quint64 directory_id, qint32 directory_type, quint32 state)
    : BaseEntity(USER)
    , state(state)
    , name(name)
    , display_name(display_name)
    , ui_settings(ui_settings)
    , roles(roles)
    , directory_id(directory_id)
    , directory_type(directory_type)
    , details(details)
{
    // The parameter hides the member of the same name, so the assignment needs this->.
    this->id = id;
}

User &User::operator=(User &&other) noexcept
{
    // The base assignment takes over only the BaseEntity part, so the members of other read below
    // are still intact. A member added to User must be added here as well, or it keeps its old
    // value after a move.
    BaseEntity::operator=(std::move(other));
    state = other.state;
    name = std::move(other.name);
    display_name = std::move(other.display_name);
    ui_settings = std::move(other.ui_settings);
    roles = std::move(other.roles);
    rights = std::move(other.rights);
    directory_id = other.directory_id;
    directory_type = other.directory_type;
    details = std::move(other.details);
    return *this;
}

User::~User() = default;

User User::fromLdapUserJson(const QVariantMap &json)
{
    // An "id" in the request is ignored: the new user gets id 0 and directory type 2.
    QVariantMap details { { QStringLiteral("dn"), json.value(QStringLiteral("dn")).toString() },
        { QStringLiteral("group"), json.value(QStringLiteral("group")).toBool() } };
    // Copied only when present, which lets toJson leave "email" out for a user without one.
    copyText(json, QStringLiteral("email"), details);
    return User(json.value(QStringLiteral("name")).toString(), json.value(QStringLiteral("display_name")).toString(),
        json.value(QStringLiteral("roles")).toStringList(), json.value(QStringLiteral("ui_settings")).toMap(), details,
        0, json.value(QStringLiteral("directory_id")).toULongLong(), 2);
}

User User::fromLocalUserJson(const QVariantMap &json)
{
    // These three are stored even when the request lacks them, then as empty text. The password
    // goes in without a salt, which marks it as clear text still to be hashed, as in
    // applyLocalUserModification.
    QVariantMap details { { PasswordKey, json.value(PasswordKey).toString() },
        { QStringLiteral("email"), json.value(QStringLiteral("email")).toString() },
        { QStringLiteral("api_key"), json.value(QStringLiteral("api_key")).toString() } };
    copyText(json, ResetTokenKey, details);
    if (json.contains(ResetExpiryKey))
        details.insert(ResetExpiryKey, json.value(ResetExpiryKey).toLongLong());
    return User(json.value(QStringLiteral("name")).toString(), json.value(QStringLiteral("display_name")).toString(),
        json.value(QStringLiteral("roles")).toStringList(), json.value(QStringLiteral("ui_settings")).toMap(), details,
        0, json.value(QStringLiteral("directory_id")).toULongLong(), 1);
}

QVariantMap User::toJson() const
{
    // Details are copied one by one by name, so the password, its salt, the password history and
    // the reset token stay out of the answer. A new detail appears in it only when it is named
    // here.
    QJsonObject json;
    json.insert("id", qint64(id));
    // Cuts off a leading directory part: "CORP/alice" is shown as "alice", and a plain "alice"
    // stays as it is.
    json.insert("name", splitUserName(name, '/').first);
    json.insert("display_name", display_name);
    json.insert("ui_settings", QJsonObject::fromVariantMap(ui_settings));
    json.insert("roles", QJsonValue::fromVariant(roles));
    json.insert("rights", QJsonObject::fromVariantMap(rightsToJson(rights)));
    json.insert("directory_id", qint64(directory_id));
    for (const char *key : { "last_seen_ip", "last_seen_timestamp", "last_password_change_timestamp" }) {
        // A missing detail gives an invalid variant, and its key is then left out instead of being
        // sent as null.
        const QVariant value = details.value(key);
        if (value.isValid())
            json.insert(key, QJsonValue::fromVariant(value));
    }
    // The types fall into three groups: 1 is what fromLocalUserJson creates, 2 what
    // fromLdapUserJson creates, with 3 shown the same way, and 4 and 5 carry the "role_modifiable"
    // detail that applySsoUserModification tests. Another type gets only the common members.
    switch (directory_type) {
    case 1:
        json.insert("email", details.value("email").toString());
        if (details.contains("api_key"))
            json.insert("api_key", details.value("api_key").toString());
        break;
    case 2:
    case 3:
        json.insert("cached", state == CachedState);
        json.insert("dn", details.value("dn").toString());
        json.insert("group", details.value("group").toBool());
        if (details.contains("email"))
            json.insert("email", details.value("email").toString());
        break;
    case 4:
    case 5:
        // Inserting an existing key replaces its value, so for these types the display name takes
        // the place of the "name" set above.
        json.insert("name", display_name);
        // Without the detail the roles count as modifiable; applySsoUserModification uses the same
        // default, and the two must agree.
        json.insert("role_modifiable", details.value("role_modifiable", true).toBool());
        break;
    default:
        break;
    }
    return json.toVariantMap();
}

Role::Role()
    : BaseEntity(ROLE)
{
}

Role::Role(const QString &name, const QString &display_name, bool editable, const Rights &rights, quint64 id,
    quint64 user_count, quint64 directory_count)
    : BaseEntity(ROLE)
    , name(name)
    , display_name(display_name)
    , editable(editable)
    , user_count(user_count)
    , directory_count(directory_count)
    , rights(rights)
{
    this->id = id;
}

QVariantMap Role::toJson() const
{
    QJsonObject json;
    json.insert("id", qint64(id));
    json.insert("name", name);
    json.insert("display_name", display_name);
    json.insert("rights", QJsonObject::fromVariantMap(rightsToJson(rights)));
    json.insert("user_count", qint64(user_count));
    json.insert("directory_count", qint64(directory_count));
    json.insert("editable", editable);
    return json.toVariantMap();
}

// Shared by User::toJson and Role::toJson, so both show rights in the same form.
QVariantMap rightsToJson(const Rights &rights)
{
    QVariantMap json;
    for (auto it = rights.cbegin(); it != rights.cend(); ++it)
        json.insert(it.key(), it.value());
    return json;
}

QPair<QString, QString> splitUserName(const QString &name, QChar separator)
{
    // The result is reversed against the text, with the directory part in upper case: "corp/alice"
    // gives ("alice", "CORP").
    const QStringList parts = name.split(separator);
    if (parts.size() == 2)
        return { parts.at(1), parts.at(0).toUpper() };
    if (parts.size() == 1)
        return { name, QString() };
    // More than one separator is ambiguous, so "a/b/c" gives two empty strings.
    return {};
}

QString applyLdapUserModification(const QVariantMap &request, User &user)
{
    // The mere presence of either key refuses the request, even when the value would not change.
    if (request.contains("name") || request.contains("directory_id"))
        return QStringLiteral("INVALID");
    if (request.contains("display_name"))
        user.display_name = request.value("display_name").toString();
    if (request.contains("ui_settings"))
        user.ui_settings = request.value("ui_settings").toMap();
    if (request.contains("roles"))
        user.roles = request.value("roles").toStringList();
    copyText(request, QStringLiteral("dn"), user.details);
    if (request.contains("group"))
        user.details.insert("group", request.value("group").toBool());
    copyText(request, QStringLiteral("email"), user.details);
    applyLastSeen(user, request);
    return QString();
}

QString applyLocalUserModification(const QVariantMap &request, User &user)
{
    // Unlike the users of the other two apply functions, a local user can be renamed, so only the
    // directory is fixed.
    if (request.contains("directory_id"))
        return QStringLiteral("INVALID");
    if (request.contains("name"))
        user.name = request.value("name").toString();
    if (request.contains("display_name"))
        user.display_name = request.value("display_name").toString();

    QVariantMap &details = user.details;
    if (request.contains(PasswordKey)) {
        // The history starts with the hash being replaced; the user feature adds later entries as it hashes.
        if (!details.contains(OldPasswordsKey)) {
            // Must run before the salt is removed and the password overwritten below, or the old
            // hash would be lost. An existing history is left as it is.
            details.insert(OldPasswordsKey,
                QVariantList { QVariantMap { { SaltKey, details.value(SaltKey).toString() },
                    { PasswordKey, details.value(PasswordKey).toString() } } });
        }
        // A password without a salt is how the user feature recognises a new clear-text password.
        details.remove(SaltKey);
        details.insert(PasswordKey, request.value(PasswordKey).toString());
        // A change time given in the request wins; otherwise the current time is taken, in
        // milliseconds since the epoch.
        details.insert(LastChangeKey,
            request.contains(LastChangeKey) ? request.value(LastChangeKey).toULongLong()
                                            : quint64(QDateTime::currentMSecsSinceEpoch()));
        // An expiry date belongs to one password: without a new date the old one is dropped, so
        // that it cannot expire the new password.
        if (request.contains(ExpiryKey))
            details.insert(ExpiryKey, request.value(ExpiryKey).toULongLong());
        else
            details.remove(ExpiryKey);
        // A new password uses up any pending reset. This has to happen before the token handling
        // below, so that a token sent in the same request survives.
        details.remove(ResetTokenKey);
        details.remove(ResetExpiryKey);
    }
    copyText(request, ResetTokenKey, details);
    if (request.contains(ResetExpiryKey)) {
        const qint64 expiry = request.value(ResetExpiryKey).toLongLong();
        // An expiry of 0 withdraws the reset. With {"reset_password_token": "t",
        // "reset_password_token_expiry_date": 0} the token is first copied in above and then
        // removed again together with the old expiry.
        if (expiry != 0) {
            details.insert(ResetExpiryKey, expiry);
        } else {
            details.remove(ResetTokenKey);
            details.remove(ResetExpiryKey);
        }
    }
    if (request.contains("ui_settings"))
        user.ui_settings = request.value("ui_settings").toMap();
    if (request.contains("roles"))
        user.roles = request.value("roles").toStringList();
    // An empty text in the request overwrites the stored value; only a missing key keeps it.
    copyText(request, QStringLiteral("api_key"), details);
    copyText(request, QStringLiteral("email"), details);
    applyLastSeen(user, request);
    return QString();
}

QString applySsoUserModification(const QVariantMap &request, User &user)
{
    if (request.contains("name") || request.contains("directory_id"))
        return QStringLiteral("INVALID");
    if (request.contains("roles")) {
        // Tested before anything is written, so a request that also carries "ui_settings" is
        // refused as a whole and changes nothing.
        if (!user.details.value("role_modifiable", true).toBool())
            return QStringLiteral("FORBIDDEN");
        user.roles = request.value("roles").toStringList();
    }
    // Other members, such as "display_name" or "email", are not read here and have no effect on
    // the user.
    if (request.contains("ui_settings"))
        user.ui_settings = request.value("ui_settings").toMap();
    applyLastSeen(user, request);
    return QString();
}

// The three apply functions call this last, after their refusals, so a refused request leaves no
// trace in the last-seen data. toJson returns both values for every directory type.
void applyLastSeen(User &user, const QVariantMap &request)
{
    copyText(request, QStringLiteral("last_seen_ip"), user.details);
    if (request.contains("last_seen_timestamp"))
        user.details.insert("last_seen_timestamp", request.value("last_seen_timestamp").toLongLong());
}

} // namespace vek::rest
