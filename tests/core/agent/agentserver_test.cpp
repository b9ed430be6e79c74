/*
 * Runs the agent server on real sockets and checks who can reach it and how it copes when
 * listening or accepting fails. Most tests start the server through the fixture, connect a
 * FakeAgent and admit it; the set-up failures use a server of their own and read the exception its
 * thread ended with. The last two tests take the process's file descriptors away for a moment and
 * expect both listeners to work again afterwards and to log a warning.
 */
#include "agentserverfixture.h"
#include "descriptorshortage.h"

#include <QFile>
#include <QTcpServer>

#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace vek;
using namespace vek::test;

namespace {

// lstat() does not follow links, so a symbolic link would show its own mode and not that of its
// target. A failed call is reported, but the function still returns and the caller goes on.
mode_t modeOf(const QString &path)
{
    struct stat info
    {
    };
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    return info.st_mode;
}

TEST_F(AgentServerTest, TheLocalSocketIsTheProcessUsersOnly)
{
    struct Row
    {
        const char *name;
        std::function<void(const QString &directory)> prepare;
    } rows[] = {
        { "a missing directory is created private", [](const QString &) {} },
        { "an open directory of ours is made private",
            [](const QString &directory) {
                ASSERT_EQ(::mkdir(QFile::encodeName(directory).constData(), 0755), 0);
                // The umask can take bits away from the mode given to mkdir(); chmod() sets
                // exactly 0755, so the directory really starts out open.
                ASSERT_EQ(::chmod(QFile::encodeName(directory).constData(), 0755), 0);
            } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        auto settings = this->settings();
        settings.localSocketPath = dir.filePath(QStringLiteral("agents/agent.sock"));
        row.prepare(dir.filePath(QStringLiteral("agents")));
        ASSERT_TRUE(start(settings));
        // The mask keeps the permission, set-id and sticky bits and drops the file type. Comparing
        // with 0700 thus also refuses a stray special bit.
        EXPECT_EQ(modeOf(dir.filePath(QStringLiteral("agents"))) & 07777, 0700u);
        const mode_t socket = modeOf(settings.localSocketPath);
        EXPECT_TRUE(S_ISSOCK(socket));
        // Only the group and other bits are looked at, so 0600 and 0700 would both pass.
        EXPECT_EQ(socket & 077, 0u) << "the socket is open to group or others";
        auto agent = FakeAgent::connectLocal(settings.localSocketPath);
        ASSERT_TRUE(agent);
        EXPECT_TRUE(AgentPool::isLocalAgentId(admit(*agent)));
        // The next row starts the fixture's server again with another path.
        stop();
    }
}

TEST_F(AgentServerTest, ListensOnTheConfiguredAddressOnly)
{
    start();
    EXPECT_TRUE(FakeAgent::connectTcp(manager->tcpPort(), QHostAddress::LocalHost));
    EXPECT_FALSE(FakeAgent::connectTcp(manager->tcpPort(), QHostAddress(QStringLiteral("127.0.0.2"))));
}

TEST_F(AgentServerTest, ASetUpThatCannotListenEndsTheThread)
{
    ASSERT_EQ(::geteuid(), 0u) << "handing a directory to another user needs root";
    // Takes a free port and holds it until the test ends. Only the first row points the server at
    // it.
    QTcpServer occupied;
    ASSERT_TRUE(occupied.listen(QHostAddress::LocalHost));

    struct Row
    {
        const char *name;
        // Both functions get the row's own directory, because the expected message contains its
        // path.
        std::function<void(CoreCommunicationManager::Settings &, const TempDir &)> prepare;
        std::function<QString(const TempDir &)> message;
    } rows[] = {
        { "the TCP port is taken",
            [&](CoreCommunicationManager::Settings &settings, const TempDir &) {
                settings.port = occupied.serverPort();
            },
            [&](const TempDir &) {
                return QStringLiteral("Agent listener cannot listen on 127.0.0.1 port %1: The bound address is "
                                      "already in use")
                    .arg(occupied.serverPort());
            } },
        { "the socket directory is a symbolic link",
            [](CoreCommunicationManager::Settings &, const TempDir &dir) {
                // The target is an ordinary new directory, so the link itself is what must be
                // refused.
                ASSERT_TRUE(
                    QFile::link(dir.mkdir(QStringLiteral("elsewhere")), dir.filePath(QStringLiteral("agents"))));
            },
            [](const TempDir &dir) {
                return QStringLiteral("Agent socket directory %1 is not private: it is a symbolic link")
                    .arg(dir.filePath(QStringLiteral("agents")));
            } },
        { "the socket directory is another user's",
            [](CoreCommunicationManager::Settings &, const TempDir &dir) {
                const QByteArray path = QFile::encodeName(dir.mkdir(QStringLiteral("agents")));
                ASSERT_EQ(::chown(path.constData(), 65534, 65534), 0);
            },
            [](const TempDir &dir) {
                return QStringLiteral("Agent socket directory %1 is not private: it is owned by user 65534")
                    .arg(dir.filePath(QStringLiteral("agents")));
            } },
        { "the socket directory is shared",
            [](CoreCommunicationManager::Settings &, const TempDir &dir) {
                const QByteArray path = QFile::encodeName(dir.mkdir(QStringLiteral("agents")));
                // World-writable with the sticky bit, the usual mode of /tmp. Set by chmod() so
                // that the umask cannot weaken it.
                ASSERT_EQ(::chmod(path.constData(), 01777), 0);
            },
            [](const TempDir &dir) {
                return QStringLiteral("Agent socket directory %1 is not private: it is shared with other users (mode "
                                      "1777)")
                    .arg(dir.filePath(QStringLiteral("agents")));
            } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        auto settings = this->settings();
        settings.localSocketPath = dir.filePath(QStringLiteral("agents/agent.sock"));
        row.prepare(settings, dir);
        TestServer failing(&pool, settings, &clock, {});
        failing.start();
        // No manager appears because set-up failed. The exception is read only after wait() has
        // confirmed that the thread is over.
        EXPECT_EQ(failing.waitForManager(), nullptr);
        ASSERT_TRUE(failing.wait(10000));
        ASSERT_TRUE(failing.exception());
        EXPECT_EQ(failing.exception()->message(), row.message(dir));
    }
}

// A moment without descriptors must not lock agents out: the agent that connected through it and the next one
// are both admitted.
TEST_F(AgentServerTest, TheListenerAcceptsAgainAfterAcceptsFailed)
{
    start();
    QTcpServer *listener = nullptr;
    onServer([&] { listener = manager->findChild<QTcpServer *>(); });
    ASSERT_TRUE(listener);
    std::unique_ptr<FakeAgent> waited;
    {
        DescriptorShortage shortage(listener, 1); // the agent's own socket
        ASSERT_TRUE(shortage.active());
        // Connecting works without an accept, since the kernel completes the connection and queues
        // it. The same agent is admitted after the shortage, which shows that it was not dropped.
        waited = tcpAgent();
        ASSERT_TRUE(waited);
        ASSERT_TRUE(waitUntil([&shortage] { return !shortage.active(); }, WaitMs)) << "no accept failed";
    }
    admit(*waited);
    auto next = tcpAgent();
    admit(*next);
    const auto warning = waitForRecord(5443);
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->level, Log::Warning);
}

// The local listener closes itself when an accept fails: it must listen again, as privately as before.
TEST_F(AgentServerTest, TheLocalListenerListensAgainAfterAnAcceptFailed)
{
    start();
    const QByteArray path = QFile::encodeName(socketPath());
    struct stat before
    {
    };
    ASSERT_EQ(::stat(path.constData(), &before), 0);
    // Closing removes the socket file; listening again makes a new one. Watched with plain calls only, since
    // the sanitizers' checks need descriptors too.
    const auto replacedOrGone = [&] {
        struct stat now
        {
        };
        // A missing file counts too, as the listener may be between closing and listening again.
        // Otherwise a different inode number tells the new socket from the old one.
        return ::stat(path.constData(), &now) != 0 || now.st_ino != before.st_ino;
    };
    bool failed = false;
    {
        DescriptorShortage shortage(1); // the agent's own socket
        ASSERT_TRUE(shortage.active());
        auto lost = FakeAgent::connectLocal(socketPath());
        // The single = is meant: it keeps the result for the check below. Each turn sleeps 1 ms,
        // so the counter roughly measures milliseconds up to WaitMs.
        for (int waited = 0; waited < WaitMs && !(failed = replacedOrGone()); ++waited)
            ::usleep(1000);
    }
    ASSERT_TRUE(failed) << "no accept failed";
    std::unique_ptr<FakeAgent> next;
    // Retries until a connection succeeds and keeps that agent for admit(), since the socket file
    // may not be back yet.
    ASSERT_TRUE(waitUntil([&] { return (next = FakeAgent::connectLocal(socketPath())) != nullptr; }, WaitMs))
        << "the local listener stays closed";
    admit(*next);
    // The socket file is a new one, so its permissions have to be checked again.
    EXPECT_EQ(modeOf(socketPath()) & 077, 0u) << "the socket is open to group or others";
    const auto warning = waitForRecord(5444);
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->level, Log::Warning);
}

} // namespace
