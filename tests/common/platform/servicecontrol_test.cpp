/*
 * Checks service control that keeps its registrations as files in a runtime directory and works on
 * database servers through their data directory. Tests with a real cluster must initialise and
 * start it before its process id can be read. The kill test shows that a process id alone never
 * suffices: the process must be the server of the named data directory.
 */
#include "common/platform/servicecontrol.h"

#include "pgcluster.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

using namespace vek;

class ServiceControlTest : public test::TempDirTest
{
protected:
    // The temporary directory belongs to the base class, so it exists before this initialiser runs
    // and outlives the control object.
    std::unique_ptr<platform::ServiceControl> control = platform::ServiceControl::createDefault(tmp.path());
};

TEST_F(ServiceControlTest, RegistrationIsARecordInTheRuntimeDirectory)
{
    EXPECT_FALSE(control->exists(QStringLiteral("svc")));
    control->registerService(QStringLiteral("svc"), QStringLiteral("/bin/pg_ctl"), tmp.filePath("data"), 5433);
    EXPECT_TRUE(control->exists(QStringLiteral("svc")));
    EXPECT_TRUE(QFile::exists(tmp.filePath("svc.service")));
    EXPECT_EQ(control->unregisterService(QStringLiteral("svc"), QString()), 0);
    EXPECT_FALSE(control->exists(QStringLiteral("svc")));
    // Removing a service that has no record must report a failure, not pass as already done.
    EXPECT_NE(control->unregisterService(QStringLiteral("svc"), QString()), 0);
}

TEST_F(ServiceControlTest, KillsOnlyAServerOfThatDataDirectory)
{
    // This test program is no database server: it must survive.
    const auto self = control->kill(getpid(), tmp.path(), 1000);
    EXPECT_NE(self.exitCode, 0);
    // For the system call kill(), process id 0 means the caller's whole process group, so it must
    // be rejected before a signal is sent.
    EXPECT_NE(control->kill(0, tmp.path(), 1000).exitCode, 0);

    test::PgCluster cluster(tmp.filePath("pg"), QStringLiteral("u"), QStringLiteral("p"));
    cluster.init();
    cluster.start();
    QFile pidFile(cluster.dataDirectory() + QStringLiteral("/postmaster.pid"));
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    // The first line of PostgreSQL's postmaster.pid is the server's process id.
    const qint64 pid = pidFile.readLine().trimmed().toLongLong();
    ASSERT_GT(pid, 0);

    // A server of another data directory is left alone.
    EXPECT_NE(control->kill(pid, tmp.path(), 1000).exitCode, 0);
    EXPECT_FALSE(cluster.waitForExit(300));
    // Signal 0 delivers nothing and only tests whether the process exists.
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);
    EXPECT_EQ(control->kill(pid, cluster.dataDirectory(), 1000).exitCode, 0);
    EXPECT_TRUE(cluster.waitForExit(10000));
}

TEST_F(ServiceControlTest, StatusOfAMissingClusterIsNotRunning)
{
    const auto status = control->status(test::PgCluster::binDirectory() + QStringLiteral("/pg_ctl"),
                                        tmp.filePath("nothing"), 30000);
    // pg_ctl status exits with 4 when it cannot access a data directory; 3 would mean a directory
    // without a running server.
    EXPECT_EQ(status.exitCode, 4) << status.output.toStdString();
}

// The data directory's path may lead where the server account chose: a start makes nothing there itself.
TEST_F(ServiceControlTest, StartMakesNothingInTheDataDirectory)
{
    const QString data = tmp.mkdir(QStringLiteral("data"));
    // /bin/true stands in for pg_ctl and creates nothing, so whatever appears in the directory
    // would come from start() itself.
    control->registerService(QStringLiteral("svc"), QStringLiteral("/bin/true"), data, 5433);
    control->start(QStringLiteral("svc"));
    EXPECT_TRUE(QDir(data).isEmpty())
        << QDir(data).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).join(QLatin1Char(' ')).toStdString();
}
