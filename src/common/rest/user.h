#pragma once

#include "common/rest/baseentity.h"

#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace vek::rest {

// Permission category -> levels granted ("read", "write", "selfonly", "anyone").
using Rights = QMap<QString, QStringList>;

// A user of the REST interface: what the user feature reads and stores, and what a session answers.
// Secrets ("password", "salt", the history and reset tokens) stay in `details` and are never answered.
class User : public BaseEntity
{
public:
    // The state of a directory user kept after its directory entry was last seen.
    static constexpr quint32 CachedState = 3;

    User();
    User(const QString &name, const QString &display_name, const QStringList &roles, const QVariantMap &ui_settings,
        const QVariantMap &details, quint64 id = 0, quint64 directory_id = 0, qint32 directory_type = 0,
        quint32 state = 1);
    User(const User &) = default;
    User(User &&) = default;
    User &operator=(const User &) = default;
    User &operator=(User &&other) noexcept;
    ~User() override;

    // New users from request bodies already checked by the matching user validator.
    static User fromLdapUserJson(const QVariantMap &json);
    static User fromLocalUserJson(const QVariantMap &json);

    QVariantMap toJson() const override;

    quint32 state = 1;
    QString name;
    QString display_name;
    QVariantMap ui_settings;
    QStringList roles;
    Rights rights;
    quint64 directory_id = 0;
    qint32 directory_type = 0;
    QVariantMap details;
};

// A role: a named set of rights that users hold by id.
class Role : public BaseEntity
{
public:
    Role();
    Role(const QString &name, const QString &display_name, bool editable, const Rights &rights, quint64 id = 0,
        quint64 user_count = 0, quint64 directory_count = 0);

    QVariantMap toJson() const override;

    quint32 state = 1;
    QString name;
    QString display_name;
    bool editable = true;
    quint64 user_count = 0;
    quint64 directory_count = 0;
    Rights rights;
};

QVariantMap rightsToJson(const Rights &rights);

// (user name, directory name upper-cased); both empty when the text holds more than one separator.
QPair<QString, QString> splitUserName(const QString &name, QChar separator);

// A modification request applied to a stored user in place: the empty text, or the validation code of a
// refusal, in which case the user is untouched.
QString applyLdapUserModification(const QVariantMap &request, User &user);
QString applyLocalUserModification(const QVariantMap &request, User &user);
QString applySsoUserModification(const QVariantMap &request, User &user);
void applyLastSeen(User &user, const QVariantMap &request);

} // namespace vek::rest
