/*
 * Appends one line per command to the caller's journal and answers from the public script.
 * Registering and unregistering also change script.exists, so later exists() calls follow the
 * commands. The journal is not owned and must outlive this object; neither it nor the script is
 * locked here.
 */
#include "recordingservicecontrol.h"

#include <QFileInfo>

namespace vek::test {

namespace {
QString base(const QString &path)
{
    // Keeps the journal independent of where a test puts its directories: "/tmp/a/data" becomes
    // "data". A path that ends in a slash gives an empty string.
    return QFileInfo(path).fileName();
}
} // namespace

platform::ServiceCommandResult RecordingServiceControl::status(const QString &pgCtlPath, const QString &dataDirectory,
                                                               int waitMs)
{
    *m_journal << QStringLiteral("status %1 %2 %3").arg(base(pgCtlPath), base(dataDirectory)).arg(waitMs);
    return {script.statusExitCode, script.statusOutput};
}

bool RecordingServiceControl::exists(const QString &serviceName)
{
    *m_journal << QStringLiteral("exists %1").arg(serviceName);
    return script.exists;
}

void RecordingServiceControl::registerService(const QString &serviceName, const QString &pgCtlPath,
                                              const QString &dataDirectory, int port)
{
    *m_journal << QStringLiteral("register %1 %2 %3 %4").arg(serviceName, base(pgCtlPath), base(dataDirectory)).arg(port);
    script.exists = true;
}

void RecordingServiceControl::start(const QString &serviceName)
{
    *m_journal << QStringLiteral("start %1").arg(serviceName);
    // The start line is already in the journal, so lines added by the callback follow it. Calling
    // an empty std::function would throw, hence the check.
    if (script.onStart)
        script.onStart();
}

void RecordingServiceControl::stop(const QString &serviceName)
{
    *m_journal << QStringLiteral("stop %1").arg(serviceName);
}

platform::ServiceCommandResult RecordingServiceControl::kill(qint64 pid, const QString &dataDirectory, int waitMs)
{
    *m_journal << QStringLiteral("kill %1 %2 %3").arg(pid).arg(base(dataDirectory)).arg(waitMs);
    // A fixed success that the script cannot change.
    return {0, QStringLiteral("killed")};
}

int RecordingServiceControl::unregisterService(const QString &serviceName, const QString &pgCtlPath)
{
    *m_journal << QStringLiteral("unregister %1 %2").arg(serviceName, base(pgCtlPath));
    script.exists = false;
    return script.unregisterExitCode;
}

} // namespace vek::test
