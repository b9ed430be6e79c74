/*
 * Holds what the session stores have in common: taking over the session settings, making login
 * tokens, telling loopback addresses and choosing the store to create. Settings arrive as one map
 * in onConfig and go on to the virtual setters, so the concrete store decides what each of them
 * does.
 */
#include "common/rest/basesessionhandler.h"

#include "common/rest/sessionhandler.h"
#include "common/rest/sharedsessionhandler.h"

#include <QCryptographicHash>
#include <QUuid>

namespace vek::rest {

const QStringList &loopbackAddresses()
{
    static const QStringList addresses { QStringLiteral("127.0.0.1"), QStringLiteral("::1") };
    return addresses;
}

BaseSessionHandler::BaseSessionHandler(UserFeature *userFeature)
    : m_userFeature(userFeature)
{
}

BaseSessionHandler::~BaseSessionHandler() = default;

// A setting missing from the map reaches its setter as false or 0, because an absent QVariant
// converts to those.
void BaseSessionHandler::onConfig(const QString &, const QVariantMap &value)
{
    // The absolute timeout comes last: it derives the purge interval from the idle timeout set before it.
    setAllowCrossIpSessions(value.value(QStringLiteral("allowCrossIpSessions")).toBool());
    setAllowDuplicateSession(value.value(QStringLiteral("allowDuplicateSession")).toBool());
    setSessionTimeout(value.value(QStringLiteral("sessionTimeout")).toInt());
    setAbsoluteSessionTimeout(value.value(QStringLiteral("absoluteSessionTimeout")).toInt());
}

QStringList BaseSessionHandler::keys() const
{
    return { QStringLiteral("/admin/config/session") };
}

QString BaseSessionHandler::newSessionToken(qint64 createdMs, const QString &userName)
{
    QCryptographicHash md5(QCryptographicHash::Md5);
    // The random UUID keeps two logins of one user in the same millisecond from getting the same
    // token.
    md5.addData(QUuid::createUuid().toRfc4122().toBase64());
    md5.addData(QByteArray::number(createdMs));
    md5.addData(userName.toUtf8());
    // MD5 gives 16 bytes, hence 32 hexadecimal digits, which Base64 turns into 44 characters, the
    // last one a padding sign.
    return QString::fromLatin1(md5.result().toHex().toBase64());
}

bool BaseSessionHandler::isLoopbackAddress(const QString &address)
{
    return loopbackAddresses().contains(address);
}

BaseSessionHandler *createSessionHandler(int dbmode, UserFeature *userFeature, Extension::ExtensionManager *extensions)
{
    if (dbmode == 2)
        return new SharedSessionHandler(userFeature, extensions);
    return new SessionHandler(userFeature);
}

} // namespace vek::rest
