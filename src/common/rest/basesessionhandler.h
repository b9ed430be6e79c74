#pragma once

#include "common/rest/configdb.h"
#include "common/rest/user.h"

#include <QSet>
#include <QString>
#include <QStringList>

namespace vek::Extension {
class ExtensionManager;
}

namespace vek::rest {

class UserFeature;

// Addresses that count as the same client whichever of them a session was made from; compared exactly.
const QStringList &loopbackAddresses();

// The login sessions of REST users: a login makes a session under the caller's session id and hands back a
// token; each restricted request presents id, address and token and gets the user or the empty user.
// Listens to "/admin/config/session" for its settings.
class BaseSessionHandler : public ConfigDb::Listener
{
public:
    explicit BaseSessionHandler(UserFeature *userFeature);
    ~BaseSessionHandler() override;

    void onConfig(const QString &key, const QVariantMap &value) override;
    QStringList keys() const override;

    virtual bool addSession(
        const QString &user, const QString &sessionId, const QString &sourceIp, QString &token, QString &errorType)
        = 0;
    // The empty user (id 0) when the session is absent, expired or refused. An empty token is not checked.
    virtual User getUserForSession(const QString &sessionId, const QString &sourceIp, const QString &token) = 0;
    virtual QString getTokenForSession(const QString &sessionId) = 0;
    virtual void setAllowCrossIpSessions(bool allow) = 0;
    virtual void setAllowDuplicateSession(bool allow) = 0;
    virtual void setSessionTimeout(int timeoutMs) = 0;
    virtual void setAbsoluteSessionTimeout(int timeoutMs) = 0;
    virtual bool removeSession(const QString &sessionId, QString &errorType) = 0;
    virtual bool removeAllSessionsByUser(const User &user, QString &errorType) = 0;
    // Ends every session whose id is not in the set.
    virtual bool removeAllSessions(const QSet<QString> &ignoredSessions) = 0;

    // 44 characters: Base64 of the hexadecimal MD5 of a fresh random UUID, the time and the user name.
    static QString newSessionToken(qint64 createdMs, const QString &userName);
    static bool isLoopbackAddress(const QString &address);

protected:
    UserFeature *m_userFeature;
};

// dbmode 2 makes the store in the shared cache, shared by every instance on one database; every other
// value the in-memory store, owned by the calling thread.
BaseSessionHandler *createSessionHandler(int dbmode, UserFeature *userFeature, Extension::ExtensionManager *extensions);

} // namespace vek::rest
