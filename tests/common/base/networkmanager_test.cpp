#include "common/base/networkmanager.h"
#include "httptestserver.h"
#include "loopbackport.h"
#include "runtimetestutil.h"

#include <gtest/gtest.h>

namespace {

using vek::NetworkManager;
using vek::test::HttpTestServer;
using vek::test::RecordingOutput;

constexpr quint64 SentId = 3703;
constexpr quint64 SentErrorId = 3963;

class NetworkManagerTest : public ::testing::Test
{
protected:
    void SetUp() override { recorder = RecordingOutput::install(); }

    void post(const QUrl &url, const QByteArray &body = "payload")
    {
        auto *request = new QNetworkRequest(url);
        request->setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        emit manager->postWithByteArray_signal(request, new QByteArray(body));
    }

    // Waits, running this thread's event loop, until one outcome record is there.
    Log::log_info_ptr outcome()
    {
        Log::log_info_ptr record;
        EXPECT_TRUE(vek::test::waitUntil([&] {
            record = recorder->find(SentId);
            if (!record)
                record = recorder->find(SentErrorId);
            return record != nullptr;
        }));
        return record;
    }

    RecordingOutput *recorder = nullptr;
    std::unique_ptr<NetworkManager> manager = std::make_unique<NetworkManager>();
};

struct StatusRow
{
    const char *name;
    int status;
    quint64 msgid;
    const char *key;
    const char *value;
};

TEST_F(NetworkManagerTest, OutcomeOfAnsweredPostIsLogged)
{
    const StatusRow rows[] = {
        { "success", 200, SentId, "httpCode", "200" },
        { "server error", 500, SentErrorId, "error", "401" },
        { "not found", 404, SentErrorId, "error", "203" },
        { "forbidden", 403, SentErrorId, "error", "201" },
    };
    for (const StatusRow &row : rows) {
        SCOPED_TRACE(row.name);
        HttpTestServer server;
        server.setHandler([&row](const HttpTestServer::Request &) {
            HttpTestServer::Response response;
            response.status = row.status;
            return response;
        });
        server.start();
        recorder->clear();

        post(server.url("/events"), R"({"event":1})");
        const Log::log_info_ptr record = outcome();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->msgid, row.msgid);
        EXPECT_EQ(record->level, Log::Info);
        EXPECT_EQ(record->category, "core.netwkacesmgr");
        EXPECT_EQ(record->params, (Log::LogParams { { row.key, row.value } }));

        ASSERT_EQ(server.requestCount(), 1);
        const HttpTestServer::Request request = server.requests().at(0);
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/events");
        EXPECT_EQ(request.body, R"({"event":1})");
        EXPECT_EQ(request.headers.value("content-type"), "application/json");
    }
}

TEST_F(NetworkManagerTest, RefusedConnectionIsLogged)
{
    const vek::test::LoopbackPort closedPort;
    post(QUrl(QStringLiteral("http://127.0.0.1:%1/events").arg(closedPort.number())));
    const Log::log_info_ptr record = outcome();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->msgid, SentErrorId);
    EXPECT_EQ(record->params, (Log::LogParams { { "error", "1" } }));
}

TEST_F(NetworkManagerTest, DeletingWithPostsInFlightFreesThem)
{
    HttpTestServer server;
    server.setHandler([](const HttpTestServer::Request &) {
        HttpTestServer::Response response;
        response.body = "partial";
        response.contentLength = 1000;
        response.stall = true;
        return response;
    });
    server.start();
    for (int i = 0; i < 3; ++i)
        post(server.url("/slow"));
    ASSERT_TRUE(vek::test::waitUntil([&server] { return server.requestCount() == 3; }));
    // Handed over but not yet sent: still queued when the manager goes.
    post(server.url("/queued"));
    post(server.url("/queued"));
    manager.reset();

    QCoreApplication::processEvents();
    ASSERT_TRUE(recorder->settle());
    EXPECT_FALSE(recorder->contains(SentId));
    EXPECT_FALSE(recorder->contains(SentErrorId));
    EXPECT_EQ(server.requestCount(), 3);
}

} // namespace
