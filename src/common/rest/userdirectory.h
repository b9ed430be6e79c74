#pragma once

#include "common/rest/baseentity.h"
#include "common/rest/entityvalidator.h"
#include "common/rest/ssofields.h"

#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace vek::rest {

// "Local" 1, "LDAP" 2, "Active Directory" 3, "OpenID Connect (OIDC)" 4,
// "Security Assertion Markup Language (SAML)" 5; names compare case-sensitively.
const QMap<QString, int> &userDirectoryTypes();
// "enabled", "name", "type": record fields, never copied into the details of a single sign-on directory.
const QSet<QString> &directoryBaseKeys();

// An http or https URL with a host and a path; "INVALID FORMAT" otherwise.
extern const EntityValidator::Rule urlRule;

// One part ("user" or "group") of an LDAP directory's schema.
class LdapSchema
{
public:
    // Keys other than the four lists are dropped.
    static LdapSchema fromJson(const QVariantMap &json);
    // Only the lists that are not empty.
    QVariantMap toJson() const;

    QStringList object_classes;
    QStringList account_attributes;
    QStringList display_name_attributes;
    QStringList email_attributes;
};

// A place users come from. Built from request maps that the validator of their type accepted; values that
// do not convert become zero values. The JSON form never shows a bind password and masks the single
// sign-on secret.
class UserDirectory : public BaseEntity
{
public:
    static constexpr int Local = 1;
    static constexpr int Ldap = 2;
    static constexpr int ActiveDirectory = 3;
    static constexpr int Oidc = 4;
    static constexpr int Saml = 5;

    UserDirectory();

    // Minutes in the request, milliseconds in the record.
    static UserDirectory fromLocalJson(const QVariantMap &json);
    // LDAP or Active Directory, by the map's "type".
    static UserDirectory fromLdapJson(const QVariantMap &json);
    static UserDirectory fromOidcJson(const QVariantMap &json);
    static UserDirectory fromSamlJson(const QVariantMap &json);
    static UserDirectory fromSsoJson(int directoryType, const QVariantMap &json);

    // Keys absent from the map leave the record as it is; the directory type never changes.
    static void modifyLocal(const QVariantMap &json, UserDirectory &directory);
    static void modifyLdap(const QVariantMap &json, UserDirectory &directory);
    static void modifySso(const QVariantMap &json, UserDirectory &directory);

    static void applySso(UserDirectory &directory, const QVariantMap &json);
    static void ssoDetailsToJson(QVariantMap &out, const QVariantMap &details, const QString &secretKey);

    // 0 for a name not in the table.
    static int typeFromName(const QString &name);
    // "content_invalid" for a number not in the table.
    static QString typeName(int directoryType);

    QVariantMap toJson() const override;

    quint32 state = 1;
    QString name;
    int directory_type = 0;
    bool enabled = false;
    QVariantMap details;
};

} // namespace vek::rest
