/*
 * A session store that holds no sessions: logins and single removals are refused, and look-ups
 * answer an empty user or token. What it keeps is the arguments of three calls, for a test to read
 * from the public lists afterwards.
 */
#pragma once

#include "common/rest/basesessionhandler.h"

#include <QList>
#include <QSet>

namespace vek::test {

// Records the settings it is given.
class RecordingStore : public rest::BaseSessionHandler
{
public:
    RecordingStore()
        : BaseSessionHandler(nullptr)
    {
    }
    bool addSession(const QString &, const QString &, const QString &, QString &, QString &) override { return false; }
    rest::User getUserForSession(const QString &, const QString &, const QString &) override { return rest::User(); }
    QString getTokenForSession(const QString &) override { return QString(); }
    void setAllowCrossIpSessions(bool allow) override { crossIp.append(allow); }
    // Accepted and dropped: this setting and the absolute timeout leave no trace in the lists.
    void setAllowDuplicateSession(bool) override { }
    void setSessionTimeout(int timeout) override { idle.append(timeout); }
    void setAbsoluteSessionTimeout(int) override { }
    bool removeSession(const QString &, QString &) override { return false; }
    bool removeAllSessionsByUser(const rest::User &, QString &) override { return false; }
    bool removeAllSessions(const QSet<QString> &keep) override
    {
        kept.append(keep);
        return true;
    }

    // Each list grows by one entry per call, in call order and with repeats.
    QList<bool> crossIp;
    QList<int> idle;
    QList<QSet<QString>> kept;
};

} // namespace vek::test
