/*
 * Sends framed protobuf requests over loopback sockets to the REST back end and checks the
 * answers, the log records and what is left once the connections are gone. RestBackendTest builds
 * the chain from workflow loader to server, and its thread runs the event loop that accepts
 * connections and cleans up. The blocking FrontEnd clients therefore run on other threads, which
 * onClient() starts and joins; ask() does this for a single request. The channel timeouts are
 * global to the process, so the fixture sets them before each test and sets longer ones at the
 * end. Executors have to finish before the manager is destroyed.
 */
#include "common/base/serviceregistry.h"
#include "common/communication/channeltimeouts.h"
#include "common/log/logger.h"
#include "common/protocol/rest/BackendMsg.pb.h"
#include "common/protocol/rest/FrontendMsg.pb.h"
#include "common/rest/backend/restserver.h"
#include "common/rest/backend/restworker.h"
#include "common/workflow/evaluationpool.h"
#include "common/workflow/restworkflowexecutor.h"
#include "common/workflow/workflowconfiguration.h"
#include "common/workflow/workflowconfigurationloader.h"
#include "common/workflow/workflowfactory.h"
#include "common/workflow/workflowmanager.h"

#include "common/communication/channeltestutil.h"
#include "fakes/fakeconfigblocks.h"
#include "fakes/recordingoutput.h"
#include "support/descriptorshortage.h"
#include "support/waituntil.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using vek::protocol::BackendMsg;
using vek::protocol::FrontendMsg;
using vek::test::DescriptorShortage;
using vek::test::RecordingOutput;
using vek::workflow::WorkflowFactory;
using vek::workflow::WorkflowManager;

constexpr int NoFrameTimeoutMs = 150; // the wait for a first frame is twice this

// The front end's side of one connection: blocking, with a receive deadline so a silent back end fails
// the test instead of hanging it.
class FrontEnd
{
public:
    // The kernel completes the handshake from the listener's queue, so connected() can be true
    // before the server has accepted anything. It does not show that an executor exists.
    explicit FrontEnd(quint16 port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval deadline { 10, 0 };
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        // Port and address go into the structure in network byte order, hence the conversions.
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~FrontEnd() { close(); }

    bool connected() const { return m_connected; }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        // Lets close() be called twice, by a test and then by the destructor. Without the reset
        // the second call could close an unrelated descriptor that had been given the same number.
        m_fd = -1;
    }
    // The port the kernel chose for this end of the connection. The back end's log names the
    // workflow after it. Ask for it while the socket is still open.
    quint16 localPort() const
    {
        sockaddr_in address {};
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length);
        return ntohs(address.sin_port);
    }
    void send(const FrontendMsg &message) { vek::test::writeAll(m_fd, vek::test::frameOf(message)); }

    // Everything until the back end closes; the frames as messages, and whether the end was seen.
    QList<BackendMsg> readToEnd(bool *closed = nullptr)
    {
        QByteArray bytes;
        char buffer[4096];
        ssize_t n = 0;
        // recv() gives 0 when the other side has closed in an orderly way and -1 on an error or
        // when the receive deadline has passed. A back end that stays silent therefore leaves
        // closed false.
        while ((n = ::recv(m_fd, buffer, sizeof buffer, 0)) > 0)
            bytes.append(buffer, n);
        if (closed)
            *closed = n == 0;
        QList<BackendMsg> messages;
        // A frame is a four-byte length, lowest byte first, followed by that many bytes of
        // message. The length bytes 5, 1, 0, 0 mean 5 + 256 = 261.
        while (bytes.size() >= 4) {
            const auto *p = reinterpret_cast<const uchar *>(bytes.constData());
            // The highest byte is widened before the shift, because shifting it as an int could
            // overflow into the sign.
            const qsizetype length = p[0] | (p[1] << 8) | (p[2] << 16) | (qsizetype(p[3]) << 24);
            // An incomplete frame stays in the buffer, where the check after the loop reports it.
            if (bytes.size() < 4 + length)
                break;
            BackendMsg message;
            EXPECT_TRUE(message.ParseFromArray(bytes.constData() + 4, int(length)));
            messages << message;
            bytes.remove(0, 4 + length);
        }
        EXPECT_TRUE(bytes.isEmpty()) << "a partial frame";
        return messages;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

// The method is given as the number used in the protocol; 0 is GET, as
// RequestVariablesAndThreadName shows. Query parameters are appended, so a key listed twice is
// sent twice.
FrontendMsg request(int method, const std::string &url,
    std::initializer_list<std::pair<std::string, std::string>> headers = {},
    std::initializer_list<std::pair<std::string, std::string>> query = {})
{
    FrontendMsg message = vek::test::headMessage(url, headers);
    message.mutable_head()->set_method(vek::protocol::FrontendMsg_Head_Method(method));
    for (const auto &[key, value] : query) {
        auto *pair = message.mutable_head()->add_query_parameters();
        pair->set_key(key);
        pair->set_value(value);
    }
    return message;
}

// What a client saw on one connection. When the connection was closed without an answer, code
// stays -1 and frames 0; otherwise code and body come from the last frame.
struct Answer
{
    int code = -1;
    QByteArray body;
    int frames = 0;
    bool closed = false;
};

// The entries are links to files, sockets and pipes. Those to sockets and pipes have no target
// that resolves to a file, so QDir lists them only with the System filter. Reading the directory
// takes a descriptor of its own, so compare two counts and do not rely on a single one.
int fdCount()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

// A back end over the embedded definitions and the test's stand-ins, with fake block types.
class RestBackendTest : public ::testing::Test
{
protected:
    // Sets the short channel times first, then collects the embedded workflows. The factory,
    // manager, worker and server are left to start(), so that a test can still choose a different
    // timeout or leave a workflow out.
    RestBackendTest()
        : loader(QSharedPointer<vek::workflow::WorkflowConfigurationLoader>::create())
        , pool(1, 1000ms)
    {
        vek::communication::setChannelPollPeriod(50);
        vek::communication::setDefaultChannelTimeout(NoFrameTimeoutMs);
        log = RecordingOutput::install(Log::Debug);
        vek::test::registerFakeConfigBlocks(blocks);
        services.add(&pool);
        for (const QString &name : QDir(QStringLiteral(":/workflows")).entryList(QDir::Files, QDir::Name)) {
            const QString path = QStringLiteral(":/workflows/") + name;
            paths << path;
            // The position of the method in restMethodNames is the key of the trigger map and the
            // same number that a request carries: a workflow for GET is stored under 0. Workflows
            // without a method are not triggered by a URL.
            const QString method = loader->load(path)->method();
            const qsizetype number = std::find(vek::workflow::restMethodNames.begin(),
                                         vek::workflow::restMethodNames.end(), method.toStdString())
                - vek::workflow::restMethodNames.begin();
            if (!method.isEmpty())
                restTriggers[int(number)] << path;
        }
    }

    ~RestBackendTest() override
    {
        // There is no manager when a test did not get as far as start().
        if (manager) {
            EXPECT_TRUE(vek::test::waitUntil([this] { return manager->runningCount() == 0; }, 10000));
        }
        // Delivers the pending deleteLater() calls while the manager and the server still exist.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // From user to used: the server points to the worker, the worker to the manager and the
        // manager to the factory.
        server.reset();
        worker.reset();
        manager.reset();
        factory.reset();
        // These values belong to the process and not to the fixture, so the short ones must not
        // remain for tests that run later.
        vek::communication::setDefaultChannelTimeout(60000);
        vek::communication::setChannelPollPeriod(1000);
    }

    // Builds the objects under test. With false, the workflow that answers unmatched URLs is left
    // out, and such a connection is closed without an answer.
    void start(bool withInvalidRequestWorkflow = true)
    {
        QStringList known = paths;
        if (!withInvalidRequestWorkflow)
            known.removeAll(QStringLiteral(":/workflows/invalid_rest_request.workflow"));
        factory = std::make_unique<WorkflowFactory>(
            &services, &blocks, loader, known, QMap<QString, QString>(), restTriggers);
        // The variable "extra" reaches the workflows; the echo answer returns it, which
        // RequestVariablesAndThreadName checks.
        manager = std::make_unique<WorkflowManager>(
            factory.get(), QVariantMap { { QStringLiteral("extra"), QStringLiteral("x") } });
        worker = std::make_unique<vek::rest::RestWorker>(manager.get());
        server = std::make_unique<vek::rest::RestServer>(worker.get());
        ASSERT_TRUE(server->listenOnLoopback());
    }

    // Runs the client side on a thread of its own while this thread's event loop accepts and cleans up.
    void onClient(const std::function<void()> &client)
    {
        // A fatal assertion inside client returns from client alone, so done is still set and the
        // wait ends.
        std::atomic<bool> done { false };
        std::thread thread([&] {
            client();
            done = true;
        });
        // waitUntil() keeps this thread's event loop going; a plain join() here would stop the
        // accepting that the client is waiting for.
        const bool finished = vek::test::waitUntil([&] { return done.load(); }, 20000);
        // Joined even after a timeout: destroying a thread that was not joined ends the program,
        // and the lambda uses local variables by reference. The receive deadline of the sockets
        // keeps this join from lasting for good.
        thread.join();
        ASSERT_TRUE(finished);
    }

    Answer ask(const FrontendMsg &message, quint16 *clientPort = nullptr)
    {
        Answer answer;
        onClient([&] {
            FrontEnd frontEnd(server->serverPort());
            ASSERT_TRUE(frontEnd.connected());
            // Read before the exchange, while the socket is certainly open.
            if (clientPort)
                *clientPort = frontEnd.localPort();
            frontEnd.send(message);
            const QList<BackendMsg> frames = frontEnd.readToEnd(&answer.closed);
            answer.frames = int(frames.size());
            if (!frames.isEmpty()) {
                // The final frame carries the status and body that count; the number of frames is
                // kept apart so that tests can check it.
                answer.code = frames.last().response().code();
                answer.body = QByteArray::fromStdString(frames.last().response().body());
            }
        });
        return answer;
    }

    QSharedPointer<vek::workflow::WorkflowConfigurationLoader> loader;
    QStringList paths;
    QMap<int, QStringList> restTriggers;
    vek::workflow::BlockRegistry blocks;
    vek::workflow::EvaluationPool pool;
    vek::ServiceRegistry services;
    RecordingOutput *log = nullptr;
    std::unique_ptr<WorkflowFactory> factory;
    std::unique_ptr<WorkflowManager> manager;
    std::unique_ptr<vek::rest::RestWorker> worker;
    std::unique_ptr<vek::rest::RestServer> server;
};

// Text that is no JSON object gives an empty object, so a broken answer fails in the comparison of
// values.
QJsonObject json(const QByteArray &body)
{
    return QJsonDocument::fromJson(body).object();
}

// The echo workflow returns the variables it was given. Of the two x-dup headers the last one
// wins, and p3 is null because the URL has just two parts after /echo.
TEST_F(RestBackendTest, RequestVariablesAndThreadName)
{
    start();
    quint16 clientPort = 0;
    const Answer answer
        = ask(request(0, "/echo/rule/12", { { "x-dup", "first" }, { "x-dup", "second" } }, { { "keys", "a,b" } }),
            &clientPort);
    ASSERT_EQ(answer.code, 200);
    EXPECT_TRUE(answer.closed);
    const QJsonObject body = json(answer.body);
    EXPECT_EQ(body.value("method").toString(), "GET");
    EXPECT_EQ(body.value("url").toString(), "/echo/rule/12");
    EXPECT_EQ(body.value("p1").toString(), "rule");
    EXPECT_EQ(body.value("p2").toString(), "12");
    EXPECT_TRUE(body.value("p3").isNull());
    EXPECT_EQ(body.value("dup").toString(), "second");
    EXPECT_EQ(body.value("keys").toString(), "a,b");
    EXPECT_EQ(body.value("source").toString(), "127.0.0.1");
    EXPECT_EQ(body.value("extra").toString(), "x");

    ASSERT_TRUE(vek::test::waitUntil([this] { return manager->runningCount() == 0; }));
    ASSERT_TRUE(log->settle());
    const Log::log_info_ptr parsing = log->find(37);
    ASSERT_TRUE(parsing);
    // Ties the log to the connection: the workflow's name must hold the address and port of this
    // very client.
    EXPECT_TRUE(RecordingOutput::field(*parsing, "workflow_id")
                    .contains(QStringLiteral("name = \"WF-127.0.0.1:%1\"").arg(clientPort)))
        << RecordingOutput::field(*parsing, "workflow_id").toStdString();
}

// The 404 comes from a workflow, so its body has an err text. 1870 is logged for the unmatched
// URL; 1871 must be missing, as it belongs to the case where that workflow is absent too.
TEST_F(RestBackendTest, UnmatchedUrlRunsTheInvalidRequestWorkflow)
{
    start();
    const Answer answer = ask(request(1, "/nowhere"));
    EXPECT_EQ(answer.code, 404);
    EXPECT_EQ(json(answer.body).value("err").toString(), "Invalid request");
    ASSERT_TRUE(log->settle());
    const Log::log_info_ptr unmatched = log->find(1870);
    ASSERT_TRUE(unmatched);
    EXPECT_EQ(RecordingOutput::field(*unmatched, "method"), "1");
    EXPECT_EQ(RecordingOutput::field(*unmatched, "url"), "/nowhere");
    EXPECT_FALSE(log->contains(1871));
}

TEST_F(RestBackendTest, UnmatchedUrlWithoutInvalidRequestWorkflowClosesWithoutAnswer)
{
    start(false);
    const Answer answer = ask(request(0, "/nowhere"));
    EXPECT_EQ(answer.frames, 0);
    EXPECT_TRUE(answer.closed);
    ASSERT_TRUE(vek::test::waitUntil([this] { return manager->runningCount() == 0; }));
    ASSERT_TRUE(log->settle());
    EXPECT_TRUE(log->contains(1870));
    EXPECT_TRUE(log->contains(1871));
}

// The client connects, sends nothing and must see the connection closed after the short wait set
// by the fixture, without a byte having been sent to it.
TEST_F(RestBackendTest, NoFirstFrameIsGivenUpWithoutAnswer)
{
    start();
    onClient([&] {
        FrontEnd frontEnd(server->serverPort());
        bool closed = false;
        EXPECT_TRUE(frontEnd.readToEnd(&closed).isEmpty());
        EXPECT_TRUE(closed) << "the connection is closed once given up";
    });
    ASSERT_TRUE(vek::test::waitUntil([this] { return manager->runningCount() == 0; }));
    ASSERT_TRUE(log->settle());
    EXPECT_TRUE(log->contains(4753));
    EXPECT_FALSE(log->contains(34));
}

// No executor waits for a connection whose handler has sent nothing yet; once it has, the request is served.
TEST_F(RestBackendTest, ConnectionIsHandedOverOnceItsFirstBytesArrive)
{
    start();
    Answer answer;
    onClient([&] {
        FrontEnd frontEnd(server->serverPort());
        ASSERT_TRUE(frontEnd.connected());
        // Sleeps on the client's thread while the fixture's event loop is free to accept, so an
        // executor started by the bare connection would be counted in the next line.
        QThread::msleep(300);
        EXPECT_EQ(manager->runningCount(), 0) << "handed over before its first bytes";
        frontEnd.send(request(0, "/echo/rule/12"));
        const QList<BackendMsg> frames = frontEnd.readToEnd(&answer.closed);
        if (!frames.isEmpty())
            answer.code = frames.last().response().code();
    });
    EXPECT_EQ(answer.code, 200);
    EXPECT_TRUE(answer.closed);
}

// A moment without descriptors must not silence the listener: the connection that waited through it and
// the next one are both answered.
TEST_F(RestBackendTest, ListenerAcceptsAgainAfterADescriptorShortage)
{
    start();
    // Opened before the shortage begins, because a socket needs a descriptor too. Connecting works
    // without the event loop, since the kernel queues the connection.
    FrontEnd waiting(server->serverPort());
    ASSERT_TRUE(waiting.connected());
    waiting.send(request(0, "/echo/waited/1")); // acceptable only once its first bytes are there
    {
        // The inner block ends the shortage in any case before the following lines open more
        // descriptors. It is over earlier when an accept has failed, which is what the wait looks
        // for.
        DescriptorShortage shortage(server.get());
        ASSERT_TRUE(shortage.active());
        ASSERT_TRUE(vek::test::waitUntil([&shortage] { return !shortage.active(); }, 10000)) << "no accept failed";
    }

    Answer waited;
    onClient([&] {
        const QList<BackendMsg> frames = waiting.readToEnd(&waited.closed);
        if (!frames.isEmpty())
            waited.code = frames.last().response().code();
    });
    EXPECT_EQ(waited.code, 200);
    // A new connection shows that the listener has not merely served the one in its queue but goes
    // on accepting.
    EXPECT_EQ(ask(request(0, "/echo/next/2")).code, 200);
    ASSERT_TRUE(log->settle());
    const Log::log_info_ptr warning = log->find(2914);
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->level, Log::Warning);
}

TEST_F(RestBackendTest, StopDuringTheWaitCreatesNoWorkflow)
{
    // A long timeout, so that the executor is still waiting for its first frame when stop() is
    // called. Set before start(), in place of the fixture's short one.
    vek::communication::setDefaultChannelTimeout(20000);
    start();
    vek::test::SocketPair sockets;
    timeval deadline { 10, 0 };
    ::setsockopt(sockets.peer(), SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
    // The executor is handed straight to the manager, without a server or a listener, so that the
    // test holds the pointer it needs for stop().
    auto *executor = new vek::workflow::RestWorkflowExecutor(sockets.local(), factory.get(), {});
    sockets.local() = -1; // the executor closes it
    manager->startExecutor(executor);
    // Gives the executor's thread time to get into its wait.
    QThread::msleep(100);
    executor->stop();
    // The limit of 5 seconds is well below the channel timeout of 20, so passing means that stop()
    // ended the wait and not the timeout.
    ASSERT_TRUE(vek::test::waitUntil([this] { return manager->runningCount() == 0; }, 5000));
    char byte = 0;
    EXPECT_EQ(::recv(sockets.peer(), &byte, 1, 0), 0) << "nothing sent, connection closed";
    ASSERT_TRUE(log->settle());
    EXPECT_TRUE(log->contains(4753));
    EXPECT_FALSE(log->contains(1870));
    EXPECT_FALSE(log->contains(34));
}

// Answered, timed out, unmatched and abandoned connections, many at a time: every executor is cleaned up
// once and no descriptor stays open.
TEST_F(RestBackendTest, ManyRequestsLeaveNoExecutorAndNoDescriptor)
{
    // Without the workflow for unmatched URLs those requests get no answer either, and each one
    // logs 1871, which is counted at the end.
    start(false);
    ask(request(0, "/echo/warm/1")); // first use of lazily opened resources
    ASSERT_TRUE(vek::test::waitUntil([this] { return manager->runningCount() == 0; }));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(log->settle());
    // Removes the records of the warm-up request, so that the counts below cover the 240
    // connections alone.
    log->clear();
    // Taken after the warm-up and its cleaning up, so that descriptors opened once and kept do not
    // look like a leak.
    const int before = fdCount();

    constexpr int PerKind = 60;
    const quint16 port = server->serverPort();
    onClient([&] {
        std::vector<std::thread> clients;
        // Kind 0 asks for an echo, 1 for an unmatched URL, 2 sends nothing and runs into the
        // timeout, 3 closes at once.
        for (int kind = 0; kind < 4; ++kind) {
            clients.emplace_back([kind, port] {
                // Holds the connections of this kind until all 60 are made; reading after each one
                // would serve them one by one and not at the same time.
                std::vector<std::unique_ptr<FrontEnd>> open;
                for (int i = 0; i < PerKind; ++i) {
                    auto frontEnd = std::make_unique<FrontEnd>(port);
                    if (kind == 0)
                        frontEnd->send(request(0, "/echo/a/" + std::to_string(i)));
                    else if (kind == 1)
                        frontEnd->send(request(2, "/unmatched"));
                    else if (kind == 3)
                        frontEnd->close(); // gone before the first frame
                    open.push_back(std::move(frontEnd));
                }
                for (auto &frontEnd : open) {
                    if (kind == 3)
                        continue;
                    bool closed = false;
                    const QList<BackendMsg> answer = frontEnd->readToEnd(&closed);
                    EXPECT_TRUE(closed) << "kind " << kind;
                    EXPECT_EQ(answer.isEmpty(), kind != 0) << "kind " << kind; // only the echo is answered
                }
            });
        }
        for (auto &client : clients)
            client.join();
    });
    ASSERT_TRUE(vek::test::waitUntil([this] { return manager->runningCount() == 0; }));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(log->settle());
    // Every connection that sent a frame or waited was answered or given up above. One closed before the
    // handshake left the listener's queue may never be handed over by the kernel on a busy machine, so the
    // abandoned kind counts as at most one executor each; every executor that started also finished.
    const qsizetype started = log->recordsWithId(478).size();
    // Three kinds of 60 make at least 180 executors; the abandoned connections add between 0 and
    // 60, so 240 is the most.
    EXPECT_GE(started, 3 * PerKind);
    EXPECT_LE(started, 4 * PerKind);
    // 478 is logged when an executor starts and 480 when it finishes, so equal counts mean that
    // none was lost or finished twice.
    EXPECT_EQ(log->recordsWithId(480).size(), started);
    EXPECT_EQ(log->recordsWithId(1871).size(), PerKind);
    // Both counts include the descriptor used for listing, so they are equal when nothing has
    // stayed open.
    EXPECT_EQ(fdCount(), before);
}

// Concurrent requests, each answered with its own variables; the ThreadSanitizer build runs this too.
TEST_F(RestBackendTest, ConcurrentRequestsAreAnsweredEachWithItsOwnVariables)
{
    start();
    constexpr int Requests = 32;
    const quint16 port = server->serverPort();
    // Sized before the threads start. Each thread writes its own element, so no lock is needed as
    // long as the vector does not grow.
    std::vector<QByteArray> bodies(Requests);
    onClient([&] {
        std::vector<std::thread> clients;
        for (int i = 0; i < Requests; ++i) {
            clients.emplace_back([i, port, &bodies] {
                FrontEnd frontEnd(port);
                frontEnd.send(request(0, "/echo/c/" + std::to_string(i)));
                const QList<BackendMsg> frames = frontEnd.readToEnd();
                // Without an answer the element stays empty, and the comparison of p2 below then
                // fails for that request.
                if (!frames.isEmpty())
                    bodies[size_t(i)] = QByteArray::fromStdString(frames.last().response().body());
            });
        }
        for (auto &client : clients)
            client.join();
    });
    for (int i = 0; i < Requests; ++i)
        EXPECT_EQ(json(bodies[size_t(i)]).value("p2").toString(), QString::number(i)) << i;
}

// One request to an embedded workflow with the answer it must give. The body is compared as text,
// so the order of the keys and the lack of spaces count as well.
struct EmbeddedRow
{
    const char *name;
    int method;
    const char *url;
    const char *apikey;
    const char *failing; // the block type that fails, or ""
    const char *reason; // its reason, or null for none
    int code;
    const char *body;
};

// Lets GoogleTest show the row's name in its messages instead of raw bytes.
void PrintTo(const EmbeddedRow &row, std::ostream *out)
{
    *out << row.name;
}

class EmbeddedWorkflowRequests : public RestBackendTest, public ::testing::WithParamInterface<EmbeddedRow>
{
};

TEST_P(EmbeddedWorkflowRequests, AnswerAsDefined)
{
    // The header x-fail tells the fake blocks which block type has to fail; it is sent with an
    // empty value when none should.
    start();
    const EmbeddedRow &row = GetParam();
    FrontendMsg message = request(row.method, row.url, { { "apikey", row.apikey }, { "x-fail", row.failing } });
    // A null reason and an empty one are different cases: upgrade_unparsable sends no x-reason
    // header at all, modify_general sends one with an empty value.
    if (row.reason) {
        auto *pair = message.mutable_head()->add_headers();
        pair->set_key("x-reason");
        pair->set_value(row.reason);
    }
    const Answer answer = ask(message);
    EXPECT_EQ(answer.code, row.code);
    EXPECT_EQ(answer.body.toStdString(), row.body);
    // The whole answer has to come in one frame, for errors as well as for results.
    EXPECT_EQ(answer.frames, 1);
}

// Holds both kinds of quotes, to show that a block's free text is escaped on its way into the JSON
// body: the expected answer has a backslash before each double quote and leaves the apostrophe as
// it is.
const char *const Quoted = R"(it's "odd")";

// The rows pin how each workflow turns a block's result into a status. The same reason can lead to
// different ones: SAME is 400 for ModifyItem but 304 for ImportConfig. A bad key gives 401 on an
// item and 403 on the schema. The key read-key may read rules, but neither delete them nor read
// users. In create_reads_back the body comes from GetItem, so the new item is read again after it
// was created.
const EmbeddedRow EmbeddedRows[] = {
    { "get_item", 0, "/admin/config/rule/12", "good-key", "", nullptr, 200,
        R"({"block":"GetItem","id":"12","keys":null,"type":"rule"})" },
    { "session_failure_status", 0, "/admin/config/rule/12", "bad-key", "", nullptr, 401, R"({"err":"Access denied"})" },
    { "session_failure_any_right", 0, "/admin/schema", "bad-key", "", nullptr, 403, R"({"err":"Access denied"})" },
    { "read_right_reads", 0, "/admin/config/rule/12", "read-key", "", nullptr, 200,
        R"({"block":"GetItem","id":"12","keys":null,"type":"rule"})" },
    { "delete_succeeds", 3, "/admin/config/rule/12", "good-key", "", nullptr, 200, R"({"result":"Success"})" },
    { "delete_needs_write", 3, "/admin/config/rule/12", "read-key", "", nullptr, 403, R"({"err":"Access denied"})" },
    { "read_right_of_another_area", 0, "/admin/config/user/12", "read-key", "", nullptr, 403,
        R"({"err":"Access denied"})" },
    { "export_needs_admin_role", 0, "/admin/export", "read-key", "", nullptr, 403, R"({"err":"Access denied"})" },
    { "create_reads_back", 1, "/admin/config/rule", "good-key", "", nullptr, 200,
        R"({"block":"GetItem","id":"42","keys":null,"type":"rule"})" },
    { "modify_general", 2, "/admin/config/rule/12", "good-key", "ModifyItem", "", 400,
        R"({"err":"Failed to modify item"})" },
    { "modify_db", 2, "/admin/config/rule/12", "good-key", "ModifyItem", "DB", 500,
        R"({"err":"Failed to modify item: unable to save configuration"})" },
    { "modify_404", 2, "/admin/config/rule/12", "good-key", "ModifyItem", "404", 404, R"({"err":"Item not found"})" },
    { "modify_same", 2, "/admin/config/rule/12", "good-key", "ModifyItem", "SAME", 400,
        R"({"err":"No modification detected"})" },
    { "modify_immutable", 2, "/admin/config/rule/12", "good-key", "ModifyItem", "IMMUTABLE", 400,
        R"({"err":"Item cannot be changed"})" },
    { "modify_err_map", 2, "/admin/config/rule/12", "good-key", "ModifyItem", "ERR_MAP", 400,
        R"({"invalid":"ModifyItem"})" },
    { "modify_custom_with_quote", 2, "/admin/config/rule/12", "good-key", "ModifyItem", Quoted, 400,
        R"({"err":"it's \"odd\""})" },
    { "reorder_invalid", 2, "/admin/config/rule", "good-key", "ReorderItem", "INVALID", 400,
        R"({"err":"Item is not orderable"})" },
    { "delete_immutable", 3, "/admin/config/rule/12", "good-key", "DeleteItem", "IMMUTABLE", 400,
        R"({"err":"Item cannot be changed"})" },
    { "config_skip_unmatched", 0, "/admin/config/skip", "good-key", "", nullptr, 404, R"({"err":"Invalid request"})" },
    { "export_head", 4, "/admin/export", "good-key", "", nullptr, 200, "{}" },
    { "export_get", 0, "/admin/export", "good-key", "", nullptr, 200, R"({"block":"ExportConfig"})" },
    { "vpack_put_changes_nothing", 2, "/vpack-config/1/config", "good-key", "", nullptr, 200, "{}" },
    { "import_not_modified", 2, "/vpack-config/2/config", "good-key", "ImportConfig", "SAME", 304, "{}" },
    { "import_custom", 2, "/vpack-config/2/config", "good-key", "ImportConfig", "bad version", 406,
        R"({"err":"bad version"})" },
    { "upgrade_unparsable", 1, "/admin/schema/upgrade", "good-key", "ParseJsonBody", nullptr, 400,
        R"({"err":"Unable to parse JSON body"})" },
};

// The names end up in the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, EmbeddedWorkflowRequests, ::testing::ValuesIn(EmbeddedRows),
    [](const ::testing::TestParamInfo<EmbeddedRow> &info) { return std::string(info.param.name); });

} // namespace
