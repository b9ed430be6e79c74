/*
 * Keeps the login sessions in one map plus two sets ordered by time, one by last access and one by
 * creation, so that expired sessions are found without a full scan. Adding and removing sessions
 * and reading their tokens happens in slots on the object's own thread, which other threads reach
 * through blocking signals. Checking a session runs on the calling thread instead and changes the
 * containers too, so m_sessionsLock guards all three. They must change together, which
 * insertSession, eraseSession, touch and restart take care of.
 */
#include "common/rest/sessionhandler.h"

#include "common/base/commonfunctions.h"
#include "common/base/ownercall.h"
#include "common/base/sanitizerannotations.h"
#include "common/rest/userfeature.h"

#include <QEvent>
#include <QPointer>
#include <QThread>

namespace vek::rest {

namespace {

// The owner publishes its results at the end of each slot that client threads read without a hop.
using OwnerHop = SanitizerLockScope;

} // namespace

// Results come back through pointers to the caller's locals. These stay valid because the signals
// carrying such pointers are connected as blocking, so the caller waits until the slot has
// returned.
template <class Slot, class Signal, class... Args>
void SessionHandler::callOnOwner(Slot slot, Signal signal, const Args &...args)
{
    vek::callOnOwner(this, onOwnerThread(), slot, signal, args...);
}

SessionHandler::SessionHandler(UserFeature *userFeature, const Clock *clock, QObject *parent)
    : QObject(parent)
    , BaseSessionHandler(userFeature)
    , m_clock(clock)
    , m_purgeTimer(new QTimer(this))
{
    // A blocking connection deadlocks when the signal is emitted on the receiver's own thread,
    // which is why callOnOwner is told whether the caller is already there.
    const auto blocking = Qt::BlockingQueuedConnection;
    connect(this, &SessionHandler::addSession_signal, this, &SessionHandler::addSession_slot, blocking);
    connect(this, &SessionHandler::getTokenForSession_signal, this, &SessionHandler::getTokenForSession_slot, blocking);
    connect(this, &SessionHandler::removeSession_signal, this, &SessionHandler::removeSession_slot, blocking);
    connect(
        this, &SessionHandler::resetAbsoluteTimeout_signal, this, &SessionHandler::resetAbsoluteTimeout_slot, blocking);
    connect(this, &SessionHandler::cleanupSessions_signal, this, &SessionHandler::cleanupSessions_slot, blocking);
    connect(this, &SessionHandler::removeAllSessionsByUser_signal, this, &SessionHandler::removeAllSessionsByUser_slot,
        blocking);
    connect(this, &SessionHandler::removeAllSessions_signal, this, &SessionHandler::removeAllSessions_slot, blocking);
    // This slot returns nothing, so the default connection is enough and a caller on another
    // thread need not wait.
    connect(this, &SessionHandler::sessionCleanupTimeoutChanged_signal, this,
        &SessionHandler::setSessionCleanupTimeout_slot);
    // The timer is a child of this object and moves with it to another thread, so the cleanup runs
    // on the owner thread.
    connect(m_purgeTimer, &QTimer::timeout, this, &SessionHandler::cleanupSessions_slot);
    m_purgeTimer->start(DefaultPurgeIntervalMs);
}

SessionHandler::~SessionHandler()
{
    m_purgeTimer->stop();
}

bool SessionHandler::onOwnerThread() const
{
    return thread() == QThread::currentThread();
}

bool SessionHandler::event(QEvent *event)
{
    return ownerEvent(this, event, [this](QEvent *e) { return QObject::event(e); });
}

qint64 SessionHandler::nowMs() const
{
    // The system clock's local time looks the time zone up (a stat of the zone file) on every call.
    if (m_clock == Clock::system())
        return QDateTime::currentMSecsSinceEpoch();
    return m_clock->now().toMSecsSinceEpoch();
}

bool SessionHandler::addSession(
    const QString &user, const QString &sessionId, const QString &sourceIp, QString &token, QString &errorType)
{
    bool ret = false;
    callOnOwner(&SessionHandler::addSession_slot, &SessionHandler::addSession_signal, user, sessionId, sourceIp, &token,
        &errorType, &ret);
    return ret;
}

User SessionHandler::getUserForSession(const QString &sessionId, const QString &sourceIp, const QString &token)
{
    // Checked on the calling thread under the sessions' lock: a hop to the owner thread would make every
    // concurrent check wait in turn on the owner's event loop.
    const quint64 userId = checkSession(sessionId, sourceIp, token);
    // Id 0 means that the check failed; addSession_slot stores no session with that id. The user
    // is read after the sessions' lock has been released.
    if (userId == 0 || !m_userFeature)
        return User();
    return m_userFeature->getUserById(userId);
}

QString SessionHandler::getTokenForSession(const QString &sessionId)
{
    QString token;
    callOnOwner(
        &SessionHandler::getTokenForSession_slot, &SessionHandler::getTokenForSession_signal, sessionId, &token);
    return token;
}

bool SessionHandler::removeSession(const QString &sessionId, QString &errorType)
{
    bool ret = false;
    callOnOwner(
        &SessionHandler::removeSession_slot, &SessionHandler::removeSession_signal, sessionId, &errorType, &ret);
    return ret;
}

bool SessionHandler::removeAllSessionsByUser(const User &user, QString &errorType)
{
    bool ret = false;
    callOnOwner(&SessionHandler::removeAllSessionsByUser_slot, &SessionHandler::removeAllSessionsByUser_signal, user,
        &errorType, &ret);
    return ret;
}

bool SessionHandler::removeAllSessions(const QSet<QString> &ignoredSessions)
{
    bool success = false;
    callOnOwner(
        &SessionHandler::removeAllSessions_slot, &SessionHandler::removeAllSessions_signal, ignoredSessions, &success);
    return success;
}

void SessionHandler::setAllowCrossIpSessions(bool allow)
{
    m_allowCrossIpSessions = allow;
}

// Existing sessions are left alone; the setting is read at the next login.
void SessionHandler::setAllowDuplicateSession(bool allow)
{
    m_allowDuplicateSession = allow;
}

// The new limit counts from the next purge on, but the timer keeps its period.
// setAbsoluteSessionTimeout derives the period from the value stored here, so call it afterwards
// if the period is to follow.
void SessionHandler::setSessionTimeout(int timeoutMs)
{
    m_sessionTimeout = timeoutMs;
}

void SessionHandler::setAbsoluteSessionTimeout(int timeoutMs)
{
    // Every delivery restarts the absolute clock of all sessions, in one request to the owner thread.
    const auto restartAll = [this] {
        const OwnerHop hop(this);
        const qint64 now = nowMs();
        const std::lock_guard<std::mutex> lock(m_sessionsLock);
        for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it)
            restart(it.key(), it.value(), now);
    };
    // A blocking call from the owner thread to itself would never return, so there the function
    // runs directly.
    if (onOwnerThread())
        restartAll();
    else {
        const SanitizerCallerHop hop(this);
        QMetaObject::invokeMethod(this, restartAll, Qt::BlockingQueuedConnection);
    }

    // Stored only after the restart: with a limit cut to 30 minutes, a session created 50 minutes
    // ago would otherwise be purged before its clock was set back.
    m_absoluteSessionTimeout = timeoutMs;
    const int idle = m_sessionTimeout;
    int interval = FallbackPurgeIntervalMs;
    // The period follows the shorter limit in use. With an idle limit of 600000, an absolute limit
    // of 300000 gives 300000, while 900000 or 0 (no limit) gives 600000. An idle limit of 0 with
    // an absolute limit of 900000 gives the fallback.
    if (timeoutMs != 0 && timeoutMs <= idle)
        interval = timeoutMs;
    else if (idle > 0)
        interval = idle; // a negative idle timeout expires every session at its check; the timer needs a period
    callOnOwner(
        &SessionHandler::setSessionCleanupTimeout_slot, &SessionHandler::sessionCleanupTimeoutChanged_signal, interval);
}

// A running QTimer may only be changed on the thread it lives in, hence the slot.
void SessionHandler::setSessionCleanupTimeout_slot(int timeout)
{
    const OwnerHop hop(this);
    m_purgeInterval = timeout;
    m_purgeTimer->setInterval(timeout);
}

// The caller holds the lock and has made sure that the id is new. Overwriting a session would
// leave its old times behind in the sets.
void SessionHandler::insertSession(const QString &sessionId, const SessionInfo &info)
{
    m_sessions.insert(sessionId, info);
    m_byLastAccess.emplace(info.lastAccess, sessionId);
    m_byCreated.emplace(info.created, sessionId);
}

// The set entries go first, because their keys are read from the map entry. Returns the next
// session, so that callers can erase while they iterate.
QMap<QString, SessionHandler::SessionInfo>::iterator SessionHandler::eraseSession(
    QMap<QString, SessionInfo>::iterator it)
{
    m_byLastAccess.erase({ it->lastAccess, it.key() });
    m_byCreated.erase({ it->created, it.key() });
    return m_sessions.erase(it);
}

// Must find the set entry by the old time before lastAccess is overwritten. The caller holds the
// lock.
void SessionHandler::touch(const QString &sessionId, SessionInfo &info, qint64 now)
{
    // The index node is moved, not reallocated, to keep allocation out of the lock.
    auto node = m_byLastAccess.extract({ info.lastAccess, sessionId });
    info.lastAccess = now;
    if (node.empty()) {
        m_byLastAccess.emplace(now, sessionId);
        return;
    }
    // The time was read before the lock was taken, so another check may already have stored a
    // later one. The end position is only a hint, and the set still sorts the entry correctly.
    node.value().first = now;
    m_byLastAccess.insert(m_byLastAccess.end(), std::move(node));
}

// Sets only the creation time back; the idle limit keeps counting from the last access. Removing
// the old entry needs the old time, so it comes first.
void SessionHandler::restart(const QString &sessionId, SessionInfo &info, qint64 now)
{
    m_byCreated.erase({ info.created, sessionId });
    info.created = now;
    m_byCreated.emplace(now, sessionId);
}

// A limit of 0 switches this kind of expiry off. With a limit of 1000, a time of 5000 is still
// good at 6000 and expires at 6001. The index is one of the two member sets, and eraseSession
// shrinks it, so the loop reads its front anew on each pass.
void SessionHandler::purgeIndex(const TimeIndex &index, qint64 now, int timeoutMs)
{
    if (timeoutMs == 0)
        return;
    // Expired means now - time > timeout; the oldest times expire first, so the front is enough.
    while (!index.empty() && now - index.begin()->first > timeoutMs)
        eraseSession(m_sessions.find(index.begin()->second));
}

void SessionHandler::purgeExpired(qint64 now)
{
    purgeIndex(m_byLastAccess, now, m_sessionTimeout);
    purgeIndex(m_byCreated, now, m_absoluteSessionTimeout);
}

void SessionHandler::cleanupSessions_slot()
{
    const OwnerHop hop(this);
    const std::lock_guard<std::mutex> lock(m_sessionsLock);
    purgeExpired(nowMs());
}

void SessionHandler::addSession_slot(const QString &user, const QString &sessionId, const QString &sourceIp,
    QString *token, QString *errorType, bool *ret)
{
    const OwnerHop hop(this);
    *ret = false;
    std::unique_lock<std::mutex> lock(m_sessionsLock);
    // No purge happens here, so an expired session that has not been removed yet still occupies
    // its id.
    if (m_sessions.contains(sessionId)) {
        *errorType = QStringLiteral("session_id");
        return;
    }
    // Checks go on while the user is read; only this thread adds sessions, so the id stays free.
    lock.unlock();
    const quint64 userId = m_userFeature ? m_userFeature->getUserIdByName(user) : 0;
    if (userId == 0) {
        *errorType = QStringLiteral("invalid_user");
        return;
    }
    lock.lock();
    // Looked up only after the user is known, so a login with an unknown name does not end a
    // running session.
    if (!m_allowDuplicateSession) {
        for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
            if (it->userId == userId) {
                // Erasing makes the iterator invalid, so the loop has to end here.
                eraseSession(it);
                break;
            }
        }
    }
    SessionInfo info;
    info.userId = userId;
    info.sourceIp = sourceIp;
    info.lastAccess = nowMs();
    info.created = nowMs();
    info.token = newSessionToken(info.created, user);
    insertSession(sessionId, info);
    *token = info.token;
    *ret = true;
}

// Returns the user's id, or 0 when the session is refused. Client threads call this at the same
// time, so everything after reading the clock happens under the lock.
quint64 SessionHandler::checkSession(const QString &sessionId, const QString &sourceIp, const QString &token)
{
    const qint64 now = nowMs();
    const std::lock_guard<std::mutex> lock(m_sessionsLock);
    // Purging before the lookup makes the limits hold exactly, however long the timer's period is.
    purgeExpired(now);
    auto it = m_sessions.find(sessionId);
    if (it == m_sessions.end())
        return 0;
    // The plain comparison first: parsing both addresses is only needed for the loopback pair.
    const bool sameClient = m_allowCrossIpSessions || it->sourceIp == sourceIp
        || (isLoopbackAddress(it->sourceIp) && isLoopbackAddress(sourceIp));
    if (!sameClient)
        return 0;
    if (!token.isEmpty() && !sameText(token, it->token))
        return 0;
    // Only a check that passed counts as an access; a refused one does not extend the session.
    touch(it.key(), it.value(), now);
    return it->userId;
}

// Reading the token is no access and leaves the idle time running. An unknown id gives the token
// of a default SessionInfo.
void SessionHandler::getTokenForSession_slot(const QString &sessionId, QString *token)
{
    const OwnerHop hop(this);
    const std::lock_guard<std::mutex> lock(m_sessionsLock);
    *token = m_sessions.value(sessionId).token;
}

void SessionHandler::removeSession_slot(const QString &sessionId, QString *errorType, bool *ret)
{
    const OwnerHop hop(this);
    const std::lock_guard<std::mutex> lock(m_sessionsLock);
    auto it = m_sessions.find(sessionId);
    if (it == m_sessions.end()) {
        *errorType = QStringLiteral("session_id");
        *ret = false;
        return;
    }
    eraseSession(it);
    *ret = true;
}

// An unknown id is ignored without an error.
void SessionHandler::resetAbsoluteTimeout_slot(const QString &sessionId)
{
    const OwnerHop hop(this);
    const std::lock_guard<std::mutex> lock(m_sessionsLock);
    auto it = m_sessions.find(sessionId);
    if (it != m_sessions.end())
        restart(it.key(), it.value(), nowMs());
}

// Sessions are matched by the user's id alone. Having none to remove is a success too.
void SessionHandler::removeAllSessionsByUser_slot(const User &user, QString *errorType, bool *ret)
{
    const OwnerHop hop(this);
    const std::lock_guard<std::mutex> lock(m_sessionsLock);
    try {
        for (auto it = m_sessions.begin(); it != m_sessions.end();)
            it = it->userId == user.id ? eraseSession(it) : std::next(it);
        *ret = true;
    } catch (...) {
        *errorType = QStringLiteral("cannot_remove_sessionid");
        *ret = false;
    }
}

// The ids in the set survive; an empty set removes every session.
void SessionHandler::removeAllSessions_slot(const QSet<QString> &ignoredSessions, bool *success)
{
    const OwnerHop hop(this);
    const std::lock_guard<std::mutex> lock(m_sessionsLock);
    for (auto it = m_sessions.begin(); it != m_sessions.end();)
        it = ignoredSessions.contains(it.key()) ? std::next(it) : eraseSession(it);
    *success = true;
}

} // namespace vek::rest
