#pragma once

#include <QMap>
#include <QString>
#include <QVariantMap>

namespace vek::rest {

// One server of an LDAP or Active Directory user directory. The host never keeps a URL scheme: the
// encryption alone chooses between plain, SSL and StartTLS.
struct LdapServer
{
    QString host;
    int port = 0;
    int encryption = 0; // from ldapEncryptionTypes(); 0 for a name not there
};

// "None" 1, "SSL" 2, "StartTLS" 3; names compare case-sensitively.
const QMap<QString, int> &ldapEncryptionTypes();

// 0 for a name not in the table.
int ldapEncryptionFromName(const QString &name);
// "content_invalid" for a number not in the table.
QString ldapEncryptionName(int number);

// One member of a directory's "servers" list.
LdapServer ldapServerFromJson(const QVariantMap &entry);
// {"host", "port", "encryption"}.
QVariantMap ldapServerToJson(const LdapServer &server);

} // namespace vek::rest
