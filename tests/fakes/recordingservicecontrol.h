#pragma once

#include "common/platform/servicecontrol.h"

#include <QStringList>

#include <functional>

namespace vek::test {

// Records every service command as one line ("start tarvex-postgresql", ...) and answers from a
// script, so the bootstrap's command sequences can be checked without a server.
class RecordingServiceControl : public platform::ServiceControl
{
public:
    struct Script
    {
        int statusExitCode = 0;
        QString statusOutput;
        bool exists = false;
        int unregisterExitCode = 0;
        // Called after the start command, e.g. to make the scripted server answer.
        std::function<void()> onStart;
    };

    explicit RecordingServiceControl(QStringList *journal)
        : m_journal(journal)
    {
    }

    Script script;

    platform::ServiceCommandResult status(const QString &pgCtlPath, const QString &dataDirectory, int waitMs) override;
    bool exists(const QString &serviceName) override;
    void registerService(const QString &serviceName, const QString &pgCtlPath, const QString &dataDirectory,
                         int port) override;
    void start(const QString &serviceName) override;
    void stop(const QString &serviceName) override;
    platform::ServiceCommandResult kill(qint64 pid, const QString &dataDirectory, int waitMs) override;
    int unregisterService(const QString &serviceName, const QString &pgCtlPath) override;

private:
    QStringList *m_journal;
};

} // namespace vek::test
