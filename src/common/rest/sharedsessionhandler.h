#pragma once

#include "common/base/clock.h"
#include "common/rest/basesessionhandler.h"

#include <QVariantMap>

#include <atomic>
#include <optional>

namespace vek::rest {

// One login session as kept in the shared cache, as the compact JSON text of its members.
struct SharedSessionRecord
{
    QString token;
    quint64 user_id = 0;
    QString source_ip;
    quint64 last_login_point = 0;
    quint64 last_used_point = 0;
    quint64 last_pw_changed_point = 0;
    quint64 absolute_timeout = 0;

    QString toJson() const;
    // The record of any JSON object text; none for an empty object or a text that is no object. Members
    // absent or of another type read as empty or 0.
    static std::optional<SharedSessionRecord> fromJson(const QString &text);
    // Only the exact form toJson writes with plain printable ASCII texts and integers of up to 18 digits;
    // none for anything else, which fromJson still reads.
    static std::optional<SharedSessionRecord> fromWrittenJson(const QString &text);
    // Token, address, user and both times set.
    bool isPresent() const;
};

// Sessions kept in the shared-cache module "cshrd", so that every server instance on one database sees
// them. No state of its own besides the settings; every operation runs on the caller's thread.
class SharedSessionHandler : public BaseSessionHandler
{
public:
    static constexpr int StoreMid = 1020;
    static constexpr int FetchMid = 1021;
    static constexpr int DeleteMid = 1012;
    // The life of a session when no absolute timeout is set.
    static constexpr qint64 DefaultLifetimeMs = 86400000;

    SharedSessionHandler(
        UserFeature *userFeature, Extension::ExtensionManager *extensions, const Clock *clock = Clock::system());

    bool addSession(const QString &user, const QString &sessionId, const QString &sourceIp, QString &token,
        QString &errorType) override;
    User getUserForSession(const QString &sessionId, const QString &sourceIp, const QString &token) override;
    QString getTokenForSession(const QString &sessionId) override;
    void setAllowCrossIpSessions(bool allow) override;
    void setAllowDuplicateSession(bool allow) override;
    void setSessionTimeout(int timeoutMs) override;
    void setAbsoluteSessionTimeout(int timeoutMs) override;
    bool removeSession(const QString &sessionId, QString &errorType) override;
    // The cache cannot be searched by user or walked: both answer false and remove nothing.
    bool removeAllSessionsByUser(const User &user, QString &errorType) override;
    bool removeAllSessions(const QSet<QString> &ignoredSessions) override;

    static QString cacheKey(const QString &sessionId);

private:
    bool invokeSharedCache(const QVariantMap &input, int mid, QVariantMap &output, QString &error) const;
    // These take the session's cache key, made once per operation: a check sends it twice.
    bool fetchSession(const QString &key, bool &present, SharedSessionRecord &record, QString &error) const;
    // A new record is stored only under a free key, a refresh only under a live one; `stored` tells whether
    // it was (a refresh that ends the session: whether it deleted the key).
    bool storeSession(const QString &key, const SharedSessionRecord &record, QString &error, bool refresh,
        bool *stored = nullptr) const;
    bool deleteSession(const QString &key, bool &deleted, QString &error) const;
    qint64 nowMs() const;

    Extension::ExtensionManager *m_extensions;
    const Clock *m_clock;
    std::atomic<bool> m_allowCrossIpSessions { true };
    std::atomic<bool> m_allowDuplicateSession { false };
    std::atomic<qint64> m_sessionTimeout { 300000 };
    std::atomic<qint64> m_absoluteSessionTimeout { 0 };
};

} // namespace vek::rest
