// Stands in for a test program that starts a server and then dies without cleaning up:
//   vek-serverguard-helper cluster <directory>   a PgCluster in <directory>/pg
//   vek-serverguard-helper group <directory>     a process group like nginx's: a master in a group of its own
//                                               with a worker, the master's PID in <directory>/master.pid and
//                                               the worker's in <directory>/worker.pid
// It prints "ready" once the server runs and then waits to be killed.
#include "pgcluster.h"
#include "serverguard.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <memory>
#include <unistd.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: vek-serverguard-helper cluster|group <directory>\n");
        return 2;
    }
    const QString directory = args.at(2);
    std::unique_ptr<vek::test::PgCluster> cluster;
    std::unique_ptr<QProcess> master;
    std::unique_ptr<vek::test::ServerGuard> guard;
    if (args.at(1) == QLatin1String("cluster")) {
        cluster = std::make_unique<vek::test::PgCluster>(
            directory + QStringLiteral("/pg"), QStringLiteral("guard"), QStringLiteral("guard"));
        cluster->init();
        cluster->start();
    } else {
        const QString masterPid = directory + QStringLiteral("/master.pid");
        master = std::make_unique<QProcess>();
        master->setChildProcessModifier([] { ::setpgid(0, 0); });
        master->start(QStringLiteral("/bin/sh"),
            { QStringLiteral("-c"),
                QStringLiteral("sleep 600 & echo $! >\"$0/worker.pid\"; echo $$ >\"$0/master.pid\"; wait"),
                directory });
        while (!QFile::exists(masterPid))
            QThread::msleep(10);
        guard = std::make_unique<vek::test::ServerGuard>(masterPid, directory, SIGTERM, true);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;)
        ::pause();
}
