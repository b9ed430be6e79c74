#include "core/postgres/postgresservice.h"

#include "common/config/coreconfigloader.h"
#include "common/log/log.h"
#include "fakes/recordingoutput.h"
#include "fakes/recordingservicecontrol.h"
#include "installation.h"
#include "loopbackport.h"
#include "qstringprinter.h"
#include "tempdir.h"
#include "waituntil.h"

#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <cstdio>

using namespace vek;
using namespace vek::core;

namespace {

// What the connections of a start, a probe and a session to a remote server came to.
struct Outcome
{
    bool started = false;
    bool upgradeFound = true;
    bool probed = true;
    bool opened = true;
    QStringList messages; // the service's own, in order
    qint64 elapsedMs = 0;
};

} // namespace

class PostgresConnectTest : public test::TempDirTest
{
protected:
    void SetUp() override
    {
        install = std::make_unique<test::Installation>(tmp.path());
        install->writeConfig();
        settings = install->openConfig();
        loader = std::make_unique<CoreConfigLoader>(settings.get(), config::SourceKind::IniFile, install->configPath());
        recorder = test::RecordingOutput::install();
    }

    void TearDown() override { Log::Logger::instance()->removeAllOutputs(); }

    // A start, a probe and a session against a server elsewhere at the port, on a thread of their own: one
    // that waits past the deadline ends the test program instead of holding it.
    Outcome connectTo(quint16 port, int deadlineMs)
    {
        PostgresInfo info;
        info.type = QStringLiteral("remote");
        info.host = QStringLiteral("127.0.0.1");
        info.port = port;
        info.user = QStringLiteral("tarvex");
        info.password = QStringLiteral("secret");
        info.dbname = QStringLiteral("sentavia_core_unit");
        install->writeInfo(info);
        EXPECT_TRUE(recorder->settle());
        recorder->clear();

        Outcome outcome;
        QElapsedTimer timer;
        timer.start();
        test::runWithDeadline(
            "connections to the server",
            [&] {
                QStringList journal;
                PostgresService service(
                    loader.get(), true, false, std::make_unique<test::RecordingServiceControl>(&journal));
                outcome.started = service.start(false, true, false);
                outcome.upgradeFound = service.needUpgrade();
                outcome.probed = service.testConnection(QStringLiteral("postgres"));
                QString name;
                {
                    QSqlDatabase db;
                    outcome.opened = service.connect(&db, QStringLiteral("postgres"), &name, true);
                }
                QSqlDatabase::removeDatabase(name);
            },
            deadlineMs);
        outcome.elapsedMs = timer.elapsed();

        EXPECT_TRUE(recorder->settle());
        for (const auto &record : recorder->records())
            outcome.messages << test::RecordingOutput::field(*record, record->msgid == 4084 ? "error" : "info");
        return outcome;
    }

    std::unique_ptr<test::Installation> install;
    std::unique_ptr<QSettings> settings;
    std::unique_ptr<CoreConfigLoader> loader;
    test::RecordingOutput *recorder = nullptr;
};

// A peer that takes the connection and never answers (another service on the port, a hung server) fails the
// start's upgrade check, the probe and a session within the bounded connect time, as a refused connection
// fails them, with the same messages.
TEST_F(PostgresConnectTest, ASilentPeerFailsAsARefusedConnectionDoes)
{
    const test::LoopbackPort refusing;
    const Outcome refused = connectTo(refusing.number(), 20000);
    EXPECT_TRUE(refused.started);
    EXPECT_FALSE(refused.upgradeFound);
    EXPECT_FALSE(refused.probed);
    EXPECT_FALSE(refused.opened);
    const std::string said = refused.messages.join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(refused.messages.contains(QStringLiteral("Can't create connection"))) << said;
    EXPECT_TRUE(refused.messages.contains(QStringLiteral("Could not connecting to postgres server, dbname = postgres")))
        << said;

    // It listens and never takes a connection: the kernel completes the handshake and holds what comes.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    silent.pauseAccepting();
    // Three connections, each given up after the connect time.
    const int boundMs = 3 * PostgresService::ConnectTimeoutSeconds * 1000;
    const Outcome unanswered = connectTo(silent.serverPort(), boundMs + 20000);
    std::printf("refused: %lld ms, silent peer: %lld ms\n", static_cast<long long>(refused.elapsedMs),
        static_cast<long long>(unanswered.elapsedMs));
    EXPECT_EQ(unanswered.started, refused.started);
    EXPECT_EQ(unanswered.upgradeFound, refused.upgradeFound);
    EXPECT_EQ(unanswered.probed, refused.probed);
    EXPECT_EQ(unanswered.opened, refused.opened);
    EXPECT_EQ(unanswered.messages, refused.messages);
    EXPECT_LT(unanswered.elapsedMs, boundMs + 10000);
}
