#pragma once

#include "common/base/clock.h"
#include "common/rest/basesessionhandler.h"

#include <QMap>
#include <QObject>
#include <QTimer>

#include <atomic>
#include <mutex>
#include <set>
#include <utility>

namespace vek::rest {

// Sessions in memory, owned by the thread that owns the handler: changes from other threads become
// blocking queued requests to it. A session check runs on the caller's thread under the sessions' lock.
// The settings are atomics, written by whichever thread delivers them.
class SessionHandler : public QObject, public BaseSessionHandler
{
    Q_OBJECT

public:
    static constexpr int DefaultPurgeIntervalMs = 300000;
    static constexpr int FallbackPurgeIntervalMs = 30000;

    explicit SessionHandler(UserFeature *userFeature, const Clock *clock = Clock::system(), QObject *parent = nullptr);
    ~SessionHandler() override;

    bool addSession(const QString &user, const QString &sessionId, const QString &sourceIp, QString &token,
        QString &errorType) override;
    User getUserForSession(const QString &sessionId, const QString &sourceIp, const QString &token) override;
    QString getTokenForSession(const QString &sessionId) override;
    void setAllowCrossIpSessions(bool allow) override;
    void setAllowDuplicateSession(bool allow) override;
    void setSessionTimeout(int timeoutMs) override;
    void setAbsoluteSessionTimeout(int timeoutMs) override;
    bool removeSession(const QString &sessionId, QString &errorType) override;
    bool removeAllSessionsByUser(const User &user, QString &errorType) override;
    bool removeAllSessions(const QSet<QString> &ignoredSessions) override;

    // The purge timer's interval as last set on the owner thread.
    int purgeInterval() const { return m_purgeInterval; }

protected:
    bool event(QEvent *event) override;

signals:
    void addSession_signal(
        QString user, QString sessionId, QString sourceIp, QString *token, QString *errorType, bool *ret);
    void getTokenForSession_signal(QString sessionId, QString *token);
    void removeSession_signal(QString sessionId, QString *errorType, bool *ret);
    void resetAbsoluteTimeout_signal(QString sessionId);
    void cleanupSessions_signal();
    void removeAllSessionsByUser_signal(vek::rest::User user, QString *errorType, bool *ret);
    void removeAllSessions_signal(QSet<QString> ignoredSessions, bool *success);
    void sessionCleanupTimeoutChanged_signal(int timeout);

private slots:
    void cleanupSessions_slot();
    void removeAllSessionsByUser_slot(const vek::rest::User &user, QString *errorType, bool *ret);
    void setSessionCleanupTimeout_slot(int timeout);
    void addSession_slot(const QString &user, const QString &sessionId, const QString &sourceIp, QString *token,
        QString *errorType, bool *ret);
    void getTokenForSession_slot(const QString &sessionId, QString *token);
    void removeSession_slot(const QString &sessionId, QString *errorType, bool *ret);
    void resetAbsoluteTimeout_slot(const QString &sessionId);
    void removeAllSessions_slot(const QSet<QString> &ignoredSessions, bool *success);

private:
    struct SessionInfo
    {
        quint64 userId = 0;
        QString sourceIp;
        qint64 lastAccess = 0;
        qint64 created = 0;
        QString token;
    };
    // (time, session id), oldest first: a purge takes expired sessions off the front instead of walking all.
    using TimeIndex = std::set<std::pair<qint64, QString>>;

    bool onOwnerThread() const;
    // The id of the session's user, 0 when refused; runs on the calling thread.
    quint64 checkSession(const QString &sessionId, const QString &sourceIp, const QString &token);
    template <class Slot, class Signal, class... Args> void callOnOwner(Slot slot, Signal signal, const Args &...args);
    qint64 nowMs() const;
    void insertSession(const QString &sessionId, const SessionInfo &info);
    QMap<QString, SessionInfo>::iterator eraseSession(QMap<QString, SessionInfo>::iterator it);
    void touch(const QString &sessionId, SessionInfo &info, qint64 now);
    void restart(const QString &sessionId, SessionInfo &info, qint64 now);
    void purgeIndex(const TimeIndex &index, qint64 now, int timeoutMs);
    void purgeExpired(qint64 now);

    const Clock *m_clock;
    // Guards the sessions and both indexes: the owner thread changes them, checks run on client threads.
    std::mutex m_sessionsLock;
    QMap<QString, SessionInfo> m_sessions;
    TimeIndex m_byLastAccess;
    TimeIndex m_byCreated;
    std::atomic<bool> m_allowCrossIpSessions { true };
    std::atomic<bool> m_allowDuplicateSession { false };
    std::atomic<int> m_sessionTimeout { 300000 };
    std::atomic<int> m_absoluteSessionTimeout { 0 };
    std::atomic<int> m_purgeInterval { DefaultPurgeIntervalMs };
    QTimer *m_purgeTimer;
};

} // namespace vek::rest
