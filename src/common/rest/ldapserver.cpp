/*
 * Converts directory server entries between their JSON form and LdapServer, with one
 * name-to-number table serving both directions. An unknown encryption name is not an error here:
 * "TLS" reads as 0 and is written back as "content_invalid".
 */
#include "common/rest/ldapserver.h"

namespace vek::rest {

const QMap<QString, int> &ldapEncryptionTypes()
{
    static const QMap<QString, int> types { { QStringLiteral("None"), 1 }, { QStringLiteral("SSL"), 2 },
        { QStringLiteral("StartTLS"), 3 } };
    return types;
}

int ldapEncryptionFromName(const QString &name)
{
    return ldapEncryptionTypes().value(name, 0);
}

QString ldapEncryptionName(int number)
{
    const QMap<QString, int> &types = ldapEncryptionTypes();
    // The map is keyed by name, so finding a number means a scan over its three entries.
    for (auto it = types.cbegin(); it != types.cend(); ++it) {
        if (it.value() == number)
            return it.key();
    }
    return QStringLiteral("content_invalid");
}

LdapServer ldapServerFromJson(const QVariantMap &entry)
{
    LdapServer server;
    server.host = entry.value(QStringLiteral("host")).toString();
    server.host.remove(QStringLiteral("ldap://"), Qt::CaseInsensitive);
    server.host.remove(QStringLiteral("ldaps://"), Qt::CaseInsensitive);
    server.port = entry.value(QStringLiteral("port")).toInt();
    server.encryption = ldapEncryptionFromName(entry.value(QStringLiteral("encryption")).toString());
    return server;
}

QVariantMap ldapServerToJson(const LdapServer &server)
{
    return { { QStringLiteral("host"), server.host }, { QStringLiteral("port"), server.port },
        { QStringLiteral("encryption"), ldapEncryptionName(server.encryption) } };
}

} // namespace vek::rest
