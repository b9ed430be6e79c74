/*
 * Starts a helper program that launches a server, kills the helper and checks that the server ends
 * as well. The helper's "ready" line tells the test when the server's PID file can be read.
 */
#include "tempdir.h"
#include "waituntil.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>

namespace {

bool alive(pid_t pid)
{
    // Signal 0 only checks that the process exists. Zero and negative numbers are excluded because
    // kill() would take them as process groups.
    return pid > 0 && ::kill(pid, 0) == 0;
}

pid_t pidIn(const QString &path)
{
    QFile file(path);
    // A missing or unreadable number gives 0, which alive() reports as not running.
    return file.open(QIODevice::ReadOnly) ? pid_t(file.readLine().trimmed().toInt()) : 0;
}

struct Row
{
    const char *name;
    const char *mode;
    const char *pidFile; // the process that must end with the killed program
};

// A test program killed outright (no destructor, no clean-up runs) leaves no server of its own behind.
TEST(ServerGuard, ServersEndWithAKilledTestProgram)
{
    const Row rows[] = {
        { "PostgreSQL cluster", "cluster", "pg/postmaster.pid" },
        { "worker of a process group", "group", "worker.pid" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        vek::test::TempDir tmp;
        QProcess helper;
        helper.start(QStringLiteral(VEK_SERVERGUARD_HELPER), { QString::fromLatin1(row.mode), tmp.path() });
        ASSERT_TRUE(helper.waitForReadyRead(120000)) << helper.readAllStandardError().toStdString();
        ASSERT_EQ(helper.readLine().trimmed(), "ready") << helper.readAllStandardError().toStdString();
        const pid_t server = pidIn(tmp.filePath(QString::fromLatin1(row.pidFile)));
        ASSERT_TRUE(alive(server));

        helper.kill();
        ASSERT_TRUE(helper.waitForFinished(10000));
        EXPECT_TRUE(vek::test::waitUntil([server] { return !alive(server); }, 30000));
        // A server that outlived the wait is killed here, so a failed check leaves no process
        // behind.
        if (alive(server))
            ::kill(server, SIGKILL);
    }
}

} // namespace
