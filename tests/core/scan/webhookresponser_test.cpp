/*
 * Checks the webhook senders against local HTTP servers: what a delivery posts, which failures are
 * retried, which headers travel, how time-outs, redirects and TLS end, and what a stop still
 * stores. A test starts a sender through startSender, builds a record whose callbacks write to an
 * Outcome, and emits newRequest_signal. The sender's thread posts the record and calls its
 * retryCallback, while the final status goes to statusCallback on a separate thread. Tests then
 * compare the Outcome with the server's requests and the recorded log. Because three threads take
 * part, shared lists are read under a mutex, or once the writing has ended.
 */
#include "core/scan/webhookresponser.h"
#include "fakes/recordingoutput.h"
#include "gate.h"
#include "httptestserver.h"
#include "loopbackport.h"
#include "tempdir.h"
#include "waituntil.h"

#include <QBuffer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QScopeGuard>
#include <QSslConfiguration>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace {

using namespace vek::test;
using vek::core::SanitizedWebhookResponseInfo;
using vek::core::SanitizedWebhookResponser;
using vek::core::webhook_info_ptr;
using vek::core::WebhookResponseInfo;
using vek::core::WebhookResponseInfoBase;
using vek::core::WebhookResponser;
using Request = HttpTestServer::Request;
using Response = HttpTestServer::Response;

const QString Key = QStringLiteral("/admin/config/webhook");

// These delays give waits of 50, 75 and 100 before the first three retries, that is 50 + 25 × (n -
// 1) for retry n. The expected waits of the retry test follow from them.
QVariantMap settings(int maxRetryTime, int transferTimeout = 0)
{
    return { { "maxretrytime", maxRetryTime }, { "delayduration", 50 }, { "delayprogression", 25 },
        { "transfertimeout", transferTimeout } };
}

Response answer(int status)
{
    Response response;
    response.status = status;
    response.body = "{}";
    return response;
}

// What the callbacks of one record were handed, and on which threads.
struct Outcome
{
    // Guards the lists, which the sender's thread and the status thread append to while the test
    // thread polls. Mutable, so that statusCount can lock a const outcome.
    mutable std::mutex mutex;
    QList<int> statuses;
    // The record's retryCount as it stood when the status callback ran, one entry for each status.
    QList<int> retryCountAtStatus;
    QList<QThread *> statusThreads;
    QList<int> retries;
    QList<QThread *> retryThreads;

    int statusCount() const
    {
        std::lock_guard lock(mutex);
        return int(statuses.size());
    }
};

// Owns the server, the senders and what the callbacks write to. Callbacks use `ended` and its
// mutex through the fixture, so no sender may run once the members are being destroyed; TearDown
// sees to that.
class WebhookResponserTest : public TempDirTest
{
protected:
    void SetUp() override
    {
        // Installed before the server and the senders start, so their first log records are
        // captured too.
        recorder = RecordingOutput::install();
        server.start();
    }

    // Stops each sender before the first is destroyed. A sender that its test has already stopped
    // is stopped here a second time, so stopAndWait has to allow a repeated call.
    void TearDown() override
    {
        for (auto &sender : senders)
            sender->stopAndWait();
        senders.clear();
    }

    // Hands over the settings before the thread starts, so the first delivery already finds them.
    // The fixture keeps the ownership; the returned pointer holds until `senders` is cleared,
    // since growth of the vector moves the unique_ptrs and not the senders.
    template <class Sender = WebhookResponser>
    Sender *startSender(const QVariantMap &value, int postDeadlineMs = WebhookResponser::PostDeadlineMs)
    {
        auto sender = std::make_unique<Sender>(postDeadlineMs);
        sender->onConfig(Key, value);
        sender->start();
        senders.push_back(std::move(sender));
        return static_cast<Sender *>(senders.back().get());
    }

    // A record whose callbacks report to an outcome; the ending order of all records is kept as well.
    template <class Info = WebhookResponseInfo>
    QSharedPointer<Info> record(const QUrl &url, std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>())
    {
        auto info = QSharedPointer<Info>::create();
        info->url = url.toString();
        // A shared pointer captured here would make a cycle, and the record would never be freed.
        // StopsPromptlyWithWorkPending checks that no record stays alive.
        Info *raw = info.data(); // the record owns its callbacks
        // Takes the outcome's mutex first and endedMutex second. `ended` gets the record's address
        // as a decimal number, the form in which the log carries request_id, so the two can be
        // compared.
        info->statusCallback = [this, outcome, raw](int status) {
            std::lock_guard lock(outcome->mutex);
            outcome->statuses.append(status);
            outcome->retryCountAtStatus.append(raw->retryCount);
            outcome->statusThreads.append(QThread::currentThread());
            std::lock_guard endLock(endedMutex);
            ended.append(QString::number(quintptr(raw)));
        };
        // Does not touch `ended`, since a retry is not the end of a delivery.
        info->retryCallback = [outcome](int count) {
            std::lock_guard lock(outcome->mutex);
            outcome->retries.append(count);
            outcome->retryThreads.append(QThread::currentThread());
        };
        // The address serves only as a key. The map shares the outcome, so it can still be read
        // after the record is gone.
        outcomes.insert(raw, outcome);
        return info;
    }

    std::shared_ptr<Outcome> outcomeOf(const WebhookResponseInfoBase *info) const { return outcomes.value(info); }

    static bool waitForStatus(const Outcome &outcome, int count = 1)
    {
        return waitUntil([&] { return outcome.statusCount() >= count; });
    }

    // One field of each record with this id, read after the recorder has settled. The records stay
    // in place, so a test that counts them for each row has to clear the recorder itself.
    QStringList logged(quint64 id, const QString &field) const
    {
        EXPECT_TRUE(recorder->settle());
        QStringList values;
        for (const auto &info : recorder->recordsWithId(id))
            values.append(RecordingOutput::field(*info, field));
        return values;
    }

    QList<QByteArray> targets(const HttpTestServer &from) const
    {
        QList<QByteArray> list;
        for (const Request &request : from.requests())
            list.append(request.target);
        return list;
    }

    RecordingOutput *recorder = nullptr;
    HttpTestServer server;
    std::vector<std::unique_ptr<WebhookResponser>> senders;
    QHash<const WebhookResponseInfoBase *, std::shared_ptr<Outcome>> outcomes;
    // Separate from the mutexes of the outcomes, because the status callbacks of different records
    // all append to `ended`.
    std::mutex endedMutex;
    QStringList ended; // request ids in the order their status callbacks ran
};

// Waits without running the calling thread's events, as work inside a slot must.
bool blockUntil(const std::function<bool()> &condition, int timeoutMs)
{
    // The condition is looked at before the deadline, so one that already holds is answered with
    // true even when the time-out is 0. Between two looks the thread sleeps for 1 ms and its
    // posted events stay queued.
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(1);
    }
    return true;
}

// What a reply held of its answer when it finished, and how much it was allowed to hold.
struct HeldAnswer
{
    qint64 available;
    qint64 bufferSize;
};

// Notes, on the sender thread, what each reply holds when it finishes.
template <class Base> class WatchedSender : public Base
{
public:
    using Base::Base;

    QList<HeldAnswer> held; // complete once the sender has stopped

protected:
    // The base prepares first, as its network manager is fetched right after. With the manager as
    // context object the lambda runs on the manager's thread, and the connection ends with the
    // manager.
    void prepare() override
    {
        Base::prepare();
        QNetworkAccessManager *manager = this->networkManager();
        QObject::connect(manager, &QNetworkAccessManager::finished, manager, [this](QNetworkReply *reply) {
            held.append({ reply->bytesAvailable(), reply->readBufferSize() });
        });
    }
};

// Held for the whole program: nothing listens there.
quint16 closedPort()
{
    // Made at the first call and kept until the program ends. If the port were released, the
    // system could give its number to a server, and the refused connection would succeed.
    static const vek::test::LoopbackPort port;
    return port.number();
}

// A 200 answer held until the gate is opened; its connection ends only when the client has read it whole.
HttpTestServer::Handler heldAnswer(Gate &gate)
{
    // The request waits in gate.pass() until the test opens the gate; waitForArrival on the same
    // gate tells the test that the request has come in. The gate is captured by reference and has
    // to outlive the handler.
    return [&gate](const Request &) {
        gate.pass();
        Response response = answer(200);
        response.stall = true;
        return response;
    };
}

TEST_F(WebhookResponserTest, AnAnsweredDeliveryIsStoredOnceWithItsStatus)
{
    server.setHandler([](const Request &) { return answer(200); });
    auto *sender = startSender(settings(3));
    auto info = record(server.url("/hook?x=1"));
    // A two-byte UTF-8 character and a final newline: a conversion or trimming of the body on its
    // way would change the bytes compared below.
    info->body = QByteArray("{\"verdict\": \"\xc3\xa4\", \"n\": 1}\n");
    emit sender->newRequest_signal(info);
    const auto outcome = outcomeOf(info.data());
    ASSERT_TRUE(waitForStatus(*outcome));

    ASSERT_EQ(server.requestCount(), 1);
    const Request request = server.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/hook?x=1");
    EXPECT_EQ(request.body, info->body);
    const QHash<QByteArray, QByteArray> fixed = { { "content-type", "application/json" },
        { "user-agent", "Halvorn Sentavia Core" }, { "accept-charset", "ISO-8859-1,utf-8;q=0.7,*;q=0.7" },
        { "accept-language", "en-us,en;q=0.5" }, { "connection", "close" } };
    for (auto it = fixed.constBegin(); it != fixed.constEnd(); ++it)
        EXPECT_EQ(request.headers.value(it.key()), it.value()) << it.key().constData();

    // After the stop nothing appends to the lists any more, so they can be read without the lock,
    // and a second status would be among them.
    sender->stopAndWait();
    EXPECT_EQ(outcome->statuses, QList<int> { 200 });
    EXPECT_EQ(outcome->retryCountAtStatus, QList<int> { 0 });
    EXPECT_TRUE(outcome->retries.isEmpty());
    // The status goes to the callback; the record's own field keeps its initial 0.
    EXPECT_EQ(info->status, 0);
    EXPECT_EQ(logged(3927, "status"), QStringList { "200" });
    EXPECT_EQ(logged(3932, "request_id"), QStringList { QString::number(quintptr(info.data())) });
}

// Each failing delivery ends with the status of its last reply after the retries its settings allow.
TEST_F(WebhookResponserTest, FailedDeliveriesAreRetriedByTheSettings)
{
    const QString serverError
        = "the server encountered an unexpected condition which prevented it from fulfilling the request";
    const QString refused = "the remote server refused the connection (the server is not accepting requests)";
    struct Row
    {
        const char *name;
        bool refusedConnection;
        int maxRetryTime;
        // The retryCount with which the record is handed in.
        int arrivingCount;
        QList<int> retries;
        QStringList waits;
        int status;
        QString errorCode;
        QString description;
    };
    // The arriving count decides both how many retries are left and how long they wait. Count 2 of
    // 3 leaves one retry, numbered 3, after 50 + 2 × 25 = 100. A count of -3 is taken as 0, and
    // INT_MAX lies beyond the limit, so the first failure ends the delivery.
    const Row rows[] = {
        { "500 every time", false, 3, 0, { 1, 2, 3 }, { "50", "75", "100" }, 500, "401", serverError },
        { "refused", true, 1, 0, { 1 }, { "50" }, 444, "1", refused },
        { "no retries", false, 0, 0, {}, {}, 500, "401", serverError },
        { "arrives with count 2", false, 3, 2, { 3 }, { "100" }, 500, "401", serverError },
        { "arrives with a negative count", false, 3, -3, { 1, 2, 3 }, { "50", "75", "100" }, 500, "401", serverError },
        { "arrives with the largest count", false, 3, INT_MAX, {}, {}, 500, "401", serverError },
    };
    server.setHandler([](const Request &) { return answer(500); });
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The log counts below are for one row, so the records of the row before must go. The
        // server's requests are not reset and are compared by their difference.
        recorder->clear();
        const int before = server.requestCount();
        auto *sender = startSender(settings(row.maxRetryTime));
        auto info = record(
            row.refusedConnection ? QUrl(QString("http://127.0.0.1:%1/").arg(closedPort())) : server.url("/fail"));
        info->retryCount = row.arrivingCount;
        emit sender->newRequest_signal(info);
        const auto outcome = outcomeOf(info.data());
        ASSERT_TRUE(waitForStatus(*outcome));
        sender->stopAndWait();

        // The first post and its retries: three retries make four attempts, each with an error
        // record of its own.
        const int attempts = int(row.retries.size()) + 1;
        EXPECT_EQ(server.requestCount() - before, row.refusedConnection ? 0 : attempts);
        EXPECT_EQ(outcome->retries, row.retries);
        EXPECT_EQ(outcome->statuses, QList<int> { row.status });
        // For -3 and three retries this is 0 + 3 = 3. INT_MAX comes with no retries, so the sum
        // does not overflow.
        const int finalCount = std::max(row.arrivingCount, 0) + int(row.retries.size());
        EXPECT_EQ(outcome->retryCountAtStatus, QList<int> { finalCount });
        EXPECT_EQ(logged(3929, "wait_in"), row.waits);
        EXPECT_EQ(logged(3930, "request_id").size(), row.retries.size());
        EXPECT_EQ(logged(3926, "description"), QStringList(attempts, row.description));
        EXPECT_EQ(logged(3926, "error_code"), QStringList(attempts, row.errorCode));
        EXPECT_EQ(logged(3926, "status"), QStringList(attempts, QString::number(row.status)));
        EXPECT_EQ(logged(4716, "error_code"), QStringList(attempts, row.errorCode));
        EXPECT_EQ(logged(3928, "retry count"), QStringList { QString::number(finalCount) });
        EXPECT_EQ(logged(3932, "status"), QStringList { QString::number(row.status) });
        // The sender is itself a QThread, so this compares the callback's thread with the sender's
        // own.
        for (QThread *thread : std::as_const(outcome->retryThreads))
            EXPECT_EQ(thread, sender);
    }
}

// Calls the lookup directly, without a sender. Codes that have no text of their own, 0 among them,
// give "unknown error" and not an empty string; 499 has its own text while 400 has none.
TEST_F(WebhookResponserTest, ErrorDescriptions)
{
    const std::pair<int, const char *> rows[] = {
        { 1, "the remote server refused the connection (the server is not accepting requests)" },
        { 5, "operation canceled before it was finished" },
        { 11,
            "while following redirects, a redirect from a encrypted protocol (https) to an unencrypted one (http) is "
            "detected" },
        { 207, "the requested resource is no longer available at the server" },
        { 499, "an unknown error related to the server response was detected" },
        { 12, "unknown error" },
        { 400, "unknown error" },
        { 0, "unknown error" },
    };
    for (const auto &[code, text] : rows)
        EXPECT_EQ(vek::core::webhookErrorDescription(code), QString(text)) << code;
}

// Starts with three retries allowed and lowers the limit to one from within the first retry's
// callback. The retry already announced still goes out; when it fails, the new limit ends the
// delivery after one retry and two requests.
TEST_F(WebhookResponserTest, AChangedRetryLimitCountsFromTheNextFailure)
{
    server.setHandler([](const Request &) { return answer(500); });
    auto *sender = startSender(settings(3));
    auto info = record(server.url("/fail"));
    const auto outcome = outcomeOf(info.data());
    // Replaces the callback that record() set and so has to note the count itself. The inner block
    // releases the mutex before onConfig is called, so the lock is not held during a call into the
    // sender.
    info->retryCallback = [sender, outcome](int count) {
        {
            std::lock_guard lock(outcome->mutex);
            outcome->retries.append(count);
        }
        if (count == 1)
            sender->onConfig(Key, settings(1));
    };
    emit sender->newRequest_signal(info);
    ASSERT_TRUE(waitForStatus(*outcome));
    sender->stopAndWait();
    EXPECT_EQ(outcome->retries, QList<int> { 1 });
    EXPECT_EQ(outcome->retryCountAtStatus, QList<int> { 1 });
    EXPECT_EQ(server.requestCount(), 2);
}

// A receiver that takes the request and never answers: result posts time out, sanitized posts wait.
TEST_F(WebhookResponserTest, OnlyResultPostsTimeOut)
{
    server.setHandler([](const Request &) {
        Response response;
        response.silent = true;
        return response;
    });
    // Both senders get the same time-out of 200, so a difference can come only from their types.
    auto *results = startSender(settings(1, 200));
    auto *files = startSender<SanitizedWebhookResponser>(settings(1, 200));
    auto file = record<SanitizedWebhookResponseInfo>(server.url("/file"));
    emit files->newRequest_signal(file);
    // The file post reaches the server before the result post is handed in. When the result has
    // gone through two time-outs, the file post has been waiting for longer than both.
    ASSERT_TRUE(waitUntil([&] { return server.requestCount() == 1; }));
    auto result = record(server.url("/result"));
    emit results->newRequest_signal(result);
    const auto outcome = outcomeOf(result.data());
    ASSERT_TRUE(waitForStatus(*outcome));

    // No answer supplied a status, so 444 is reported, as for a refused connection.
    EXPECT_EQ(outcome->statuses, QList<int> { 444 });
    EXPECT_EQ(outcome->retries, QList<int> { 1 });
    EXPECT_EQ(logged(5112, "error_code"), QStringList(2, "5"));
    EXPECT_EQ(logged(5112, "status"), QStringList(2, "444"));
    EXPECT_EQ(logged(5112, "request_id"), QStringList(2, QString::number(quintptr(result.data()))));
    EXPECT_TRUE(logged(3926, "status").isEmpty());
    // Still waiting here; the stop in TearDown ends it.
    EXPECT_EQ(outcomeOf(file.data())->statusCount(), 0);
    EXPECT_EQ(targets(server), (QList<QByteArray> { "/file", "/result", "/result" }));
}

// A receiver may answer with any amount: the senders hold no more of it than their bound at any time.
TEST_F(WebhookResponserTest, AnAnswerIsDroppedAsItArrives)
{
    constexpr qint64 AnswerBytes = 32 * 1024 * 1024;
    server.setHandler([](const Request &) {
        Response response = answer(200);
        response.body = QByteArray(AnswerBytes, 'x');
        return response;
    });
    // No retries are allowed, so each sender finishes a single reply and `held` gets one entry.
    auto *results = startSender<WatchedSender<WebhookResponser>>(settings(0));
    auto *files = startSender<WatchedSender<SanitizedWebhookResponser>>(settings(0));
    struct Row
    {
        const char *name;
        WebhookResponser *sender;
        webhook_info_ptr info;
        const QList<HeldAnswer> *held;
    };
    const Row rows[] = {
        { "result", results, record(server.url("/big")), &results->held },
        { "file", files, record<SanitizedWebhookResponseInfo>(server.url("/big")), &files->held },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const qint64 sentBefore = server.bytesSent();
        emit row.sender->newRequest_signal(row.info);
        const auto outcome = outcomeOf(row.info.data());
        ASSERT_TRUE(waitForStatus(*outcome));
        EXPECT_EQ(outcome->statuses, QList<int> { 200 });
        // The server must get the whole answer out, which shows that the sender kept reading
        // instead of breaking off. The headers count as well, hence more than the size of the
        // body.
        EXPECT_TRUE(waitUntil([&] { return server.bytesSent() - sentBefore > AnswerBytes; })); // all of it went out
        // `held` is appended to on the sender's thread without a lock, so the sender is stopped
        // before the list is read.
        row.sender->stopAndWait();
        ASSERT_EQ(row.held->size(), 1);
        EXPECT_LE(row.held->at(0).available, WebhookResponser::ReplyBufferBytes);
        EXPECT_GT(row.held->at(0).bufferSize, 0); // 0 lets the answer grow without a bound
        EXPECT_LE(row.held->at(0).bufferSize, WebhookResponser::ReplyBufferBytes);
    }
}

// A receiver that keeps its answer trickling is never caught by the transfer time-out; the post deadline ends
// it, as a failed post with the status the receiver gave.
TEST_F(WebhookResponserTest, AnAnswerThatNeverEndsEndsAtTheDeadline)
{
    // One byte every 10 ms would take nearly three hours for 1 MiB, 1048576 × 10 ms, while no
    // pause between bytes comes near the transfer time-out of 1000.
    server.setHandler([](const Request &) {
        Response response = answer(200);
        response.body = QByteArray(1024 * 1024, 'x');
        response.dripBytes = 1;
        response.dripIntervalMs = 10;
        return response;
    });
    constexpr int DeadlineMs = 300;
    // One retry is allowed, so a delivery meets the deadline twice. That is why two records with
    // error code 5 are expected for each row.
    auto *results = startSender(settings(1, 1000), DeadlineMs);
    auto *files = startSender<SanitizedWebhookResponser>(settings(1, 1000), DeadlineMs);
    struct Row
    {
        const char *name;
        WebhookResponser *sender;
        webhook_info_ptr info;
    };
    const Row rows[] = {
        { "result", results, record(server.url("/trickle")) },
        { "file", files, record<SanitizedWebhookResponseInfo>(server.url("/trickle")) },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        recorder->clear();
        emit row.sender->newRequest_signal(row.info);
        const auto outcome = outcomeOf(row.info.data());
        ASSERT_TRUE(waitForStatus(*outcome));
        EXPECT_EQ(outcome->statuses, QList<int> { 200 });
        EXPECT_EQ(outcome->retries, QList<int> { 1 });
        EXPECT_EQ(logged(5112, "error_code"), QStringList(2, "5"));
    }
}

// A header of the record takes the place of the sender's header of the same name, and the others
// keep the sender's value. The result sender adds its fixed headers to what the record leaves
// open; the file sender adds only the user agent.
TEST_F(WebhookResponserTest, RecordHeadersReplaceTheSendersOwn)
{
    server.setHandler([](const Request &) {
        Response response = answer(200);
        // Every receiver sets a cookie; none may travel with a later delivery.
        response.headers.append(qMakePair(QByteArray("Set-Cookie"), QByteArray("session=abc; Path=/")));
        return response;
    });
    auto *results = startSender(settings(0));
    auto *files = startSender<SanitizedWebhookResponser>(settings(0));
    const QVariantMap headers
        = { { "User-Agent", "client agent" }, { "Content-Type", "text/plain" }, { "X-Signature", "abc" } };
    // The result sender's own headers besides the user agent; the file sender sets none of them.
    const QHash<QByteArray, QByteArray> fixed
        = { { "content-type", "application/json" }, { "accept-charset", "ISO-8859-1,utf-8;q=0.7,*;q=0.7" },
              { "accept-language", "en-us,en;q=0.5" }, { "connection", "close" } };
    struct Row
    {
        const char *name;
        WebhookResponser *sender;
        webhook_info_ptr info;
        QVariantMap headers;
        QHash<QByteArray, QByteArray> expected;
        // Whether the headers in `fixed` that the record does not replace must have the sender's
        // values, as for results, or must not have them, as for files.
        bool fixedHeaders;
    };
    const auto result = record(server.url("/result"));
    const auto file = record<SanitizedWebhookResponseInfo>(server.url("/file"));
    const auto plainFile = record<SanitizedWebhookResponseInfo>(server.url("/plain"));
    const auto plainResult = record(server.url("/plain"));
    const Row rows[] = {
        { "result", results, result, headers,
            { { "user-agent", "client agent" }, { "content-type", "text/plain" }, { "x-signature", "abc" } }, true },
        { "file", files, file, headers,
            { { "user-agent", "client agent" }, { "content-type", "text/plain" }, { "x-signature", "abc" } }, false },
        { "file without headers", files, plainFile, {}, { { "user-agent", "Halvorn Sentavia Core" } }, false },
        { "result without headers", results, plainResult, {}, { { "user-agent", "Halvorn Sentavia Core" } }, true },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        row.info->headers = row.headers;
        emit row.sender->newRequest_signal(row.info);
        // Waiting for the status before the next row begins makes the last request on the server
        // the one of this row.
        ASSERT_TRUE(waitForStatus(*outcomeOf(row.info.data())));
        const Request request = server.requests().constLast();
        // Each sender has two rows, and the first answer already sets a cookie. A sender that kept
        // cookies would send it with its second delivery.
        EXPECT_FALSE(request.headers.contains("cookie"));
        for (auto it = row.expected.constBegin(); it != row.expected.constEnd(); ++it)
            EXPECT_EQ(request.headers.value(it.key()), it.value()) << it.key().constData();
        for (auto it = fixed.constBegin(); it != fixed.constEnd(); ++it) {
            if (row.expected.contains(it.key()))
                continue;
            // Compares the equality itself with the flag, so one line checks both that a result
            // carries the value and that a file does not.
            EXPECT_EQ(request.headers.value(it.key()) == it.value(), row.fixedHeaders) << it.key().constData();
        }
    }
    EXPECT_EQ(logged(4533, "request_id").size(), 2);
    EXPECT_EQ(logged(3924, "request_id").size(), 2);
}

// Two retries are allowed and each answer is a 503, so each of the two records is posted three
// times, six requests in all. A retry has to send the device's content again from its start.
TEST_F(WebhookResponserTest, SanitizedFilesArePostedWholeByEveryAttempt)
{
    server.setHandler([](const Request &) { return answer(503); });
    auto *files = startSender<SanitizedWebhookResponser>(settings(2));
    QBuffer device;
    // The marker at the end makes a body that was cut short differ from the data, besides its
    // length.
    device.setData(QByteArray(100000, 'x') + "end");
    ASSERT_TRUE(device.open(QIODevice::ReadOnly));
    device.seek(50); // where an earlier reader left it
    auto withDevice = record<SanitizedWebhookResponseInfo>(server.url("/device"));
    withDevice->device = &device;
    auto withoutDevice = record<SanitizedWebhookResponseInfo>(server.url("/none"));
    emit files->newRequest_signal(withDevice);
    emit files->newRequest_signal(withoutDevice);
    ASSERT_TRUE(waitForStatus(*outcomeOf(withDevice.data())));
    ASSERT_TRUE(waitForStatus(*outcomeOf(withoutDevice.data())));
    files->stopAndWait();

    int deviceBodies = 0;
    for (const Request &request : server.requests()) {
        if (request.target == "/device") {
            ++deviceBodies;
            // data() is the whole buffer, whatever its position. Neither the 50 skipped before the
            // first post nor the end reached by an earlier attempt may shorten a body.
            EXPECT_EQ(request.body, device.data());
        } else {
            // A record without a device is still posted, with an empty body and an explicit length
            // of 0.
            EXPECT_TRUE(request.body.isEmpty());
            EXPECT_EQ(request.headers.value("content-length"), "0");
        }
    }
    EXPECT_EQ(deviceBodies, 3);
    EXPECT_EQ(server.requestCount(), 6);
    EXPECT_EQ(outcomeOf(withDevice.data())->statuses, QList<int> { 503 });
}

// Hands the sender a finished reply of another network manager, which belongs to none of its
// deliveries. The sender has to delete it and log it with request_id 0, and must not record an
// error, a retry or an end of a delivery.
TEST_F(WebhookResponserTest, AReplyOfNoDeliveryChangesNothing)
{
    server.setHandler([](const Request &) { return answer(200); });
    auto *sender = startSender(settings(3));
    QNetworkAccessManager other;
    QNetworkReply *reply = other.get(QNetworkRequest(server.url("/other")));
    ASSERT_TRUE(waitUntil([&] { return reply->isFinished(); }));
    // Turns null once the reply is deleted, which is how the test sees that the sender has let it
    // go.
    QPointer<QNetworkReply> watched(reply);
    // Queued, so the slot runs from the loop that serves the sender's events and not inside this
    // call.
    QMetaObject::invokeMethod(
        sender, [sender, reply] { sender->finished_slot(reply); }, Qt::QueuedConnection);
    // The sender lets it go; deletions posted from another thread wait for an explicit pass here.
    ASSERT_TRUE(waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return watched.isNull();
    }));
    EXPECT_EQ(logged(3925, "request_id"), QStringList { "0" });
    EXPECT_FALSE(logged(3925, "thread_id").value(0).isEmpty());
    for (const quint64 id : { 3926, 3927, 3928, 3929, 3932 })
        EXPECT_FALSE(recorder->contains(id)) << id;
}

// Status callbacks run one at a time on the status thread, in the order the deliveries ended.
TEST_F(WebhookResponserTest, StatusCallbacksFollowTheEndOfDeliveries)
{
    server.setHandler([](const Request &request) { return answer(request.target == "/fail" ? 500 : 204); });
    auto *sender = startSender(settings(2));
    QList<QSharedPointer<WebhookResponseInfo>> infos;
    // Records 0, 3 and 6 fail and end only after two retries, so the order in which deliveries end
    // can differ from the order in which they were handed in.
    for (int i = 0; i < 8; ++i) {
        infos.append(record(server.url(i % 3 == 0 ? "/fail" : "/ok")));
        // Wraps the callback from record(), so that `ended` is still filled. The delay comes after
        // the entry and holds back the statuses queued behind it.
        infos.constLast()->statusCallback = [this, inner = infos.constLast()->statusCallback](int status) {
            inner(status);
            QThread::msleep(5); // a slow store must not change the order
        };
        emit sender->newRequest_signal(infos.constLast());
    }
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(endedMutex);
        return ended.size() == infos.size();
    }));
    sender->stopAndWait();

    ASSERT_TRUE(recorder->settle());
    // 3927 is logged for a delivery that succeeded and 3928 for one that gave up, so their
    // sequence in the log is the order in which the deliveries ended. Both lists hold record
    // addresses as decimal text.
    QStringList order;
    for (const auto &info : recorder->records()) {
        if (info->msgid == 3927 || info->msgid == 3928)
            order.append(RecordingOutput::field(*info, "request_id"));
    }
    EXPECT_EQ(ended, order);
    QThread *statusThread = outcomeOf(infos.at(0).data())->statusThreads.value(0);
    // Must be a thread of its own, neither the sender's nor the test's, and below it must be the
    // same one for each record.
    EXPECT_NE(statusThread, nullptr);
    EXPECT_NE(statusThread, sender);
    EXPECT_NE(statusThread, QThread::currentThread());
    for (const auto &info : std::as_const(infos)) {
        const auto outcome = outcomeOf(info.data());
        EXPECT_EQ(outcome->statusThreads, QList<QThread *> { statusThread });
        EXPECT_EQ(info->status, 0);
    }
}

// Deliveries that ended before the stop have their statuses stored, also those queued behind a slow store.
TEST_F(WebhookResponserTest, TheStopStoresTheStatusesOfEndedDeliveries)
{
    server.setHandler([](const Request &) { return answer(200); });
    auto *sender = startSender(settings(0));
    constexpr int Count = 6;
    QList<QSharedPointer<WebhookResponseInfo>> infos;
    for (int i = 0; i < Count; ++i)
        infos.append(record(server.url("/ok")));
    // Shared with the callback, which may still run after a failed assertion has left this
    // function.
    const auto firstStoreRuns = std::make_shared<std::atomic<bool>>(false);
    infos[0]->statusCallback = [sender, firstStoreRuns, inner = infos[0]->statusCallback](int status) {
        *firstStoreRuns = true;
        // Held until the sender stops and that stop reaches the status thread, or a while longer when the
        // stop waits for the stores instead.
        blockUntil([sender] { return sender->isInterruptionRequested(); }, 20000);
        if (blockUntil([] { return QThread::currentThread()->isInterruptionRequested(); }, 500))
            QThread::msleep(20); // lets the quit that follows the interruption arrive
        inner(status);
    };
    emit sender->newRequest_signal(infos[0]);
    ASSERT_TRUE(waitUntil([&] { return firstStoreRuns->load(); }));
    // The rest end while the first store runs.
    for (int i = 1; i < Count; ++i)
        emit sender->newRequest_signal(infos[i]);
    // All six have ended for the sender while the first callback still occupies the status thread,
    // so the other five statuses are waiting when the stop begins.
    ASSERT_TRUE(waitUntil([&] { return recorder->recordsWithId(3927).size() == Count; }));
    sender->stopAndWait();

    // Exactly one status for each record: the stop may neither drop a queued one nor store it
    // twice.
    for (const auto &info : std::as_const(infos))
        EXPECT_EQ(outcomeOf(info.data())->statuses, QList<int> { 200 });
}

// An answer that reached the sender while it was busy, and that it had not handled when it stopped, is handled
// by the stop: its status is stored.
TEST_F(WebhookResponserTest, TheStopStoresTheStatusOfAnAnswerThatArrivedWhileTheSenderWasBusy)
{
    Gate answerHeld;
    server.setHandler(heldAnswer(answerHeld));
    // A server of its own for the probe, so that closedCount of the first server counts the
    // answered connection alone.
    HttpTestServer probeServer;
    probeServer.start();
    Gate probeHeld;
    probeServer.setHandler(heldAnswer(probeHeld));
    Gate busy;
    // Opens the gates on each way out, so a failed assertion leaves no handler or callback blocked
    // while the servers and the sender are being stopped. Declared after the gates and the probe
    // server, it runs before they are destroyed.
    const auto release = qScopeGuard([&] {
        answerHeld.open();
        probeHeld.open();
        busy.open();
    });
    // One retry is allowed, because the refused delivery below needs its retry callback to block
    // the sender's thread.
    auto *sender = startSender(settings(1));
    auto answered = record(server.url("/answered"));
    emit sender->newRequest_signal(answered);
    // Through the same network thread: its answer, let go later, shows when that thread has passed the first on.
    auto probe = record(probeServer.url("/probe"));
    emit sender->newRequest_signal(probe);
    // Both requests have to be at their servers before the sender's thread is blocked, since it
    // could not start them afterwards.
    ASSERT_TRUE(answerHeld.waitForArrival());
    ASSERT_TRUE(probeHeld.waitForArrival());
    // A refused delivery's retry keeps the sender's thread busy until the stop.
    auto refused = record(QUrl(QString("http://127.0.0.1:%1/").arg(closedPort())));
    // Runs on the sender's thread and holds it in busy.pass(), so nothing else queued for that
    // thread is handled until the gate opens.
    refused->retryCallback = [&busy](int) { busy.pass(); };
    emit sender->newRequest_signal(refused);
    ASSERT_TRUE(busy.waitForArrival());
    // Queued behind the busy work: not begun before the stop, and not begun by it either.
    auto queued = record(server.url("/queued"));
    emit sender->newRequest_signal(queued);

    answerHeld.open();
    ASSERT_TRUE(waitUntil([this] { return server.closedCount() == 1; }));
    // The network thread closes a connection before it passes the end of its answer on, on its next turn: once
    // it has read the probe's answer as well, the first answer has reached the sender's thread whole.
    probeHeld.open();
    ASSERT_TRUE(waitUntil([&probeServer] { return probeServer.closedCount() == 1; }));
    const auto outcome = outcomeOf(answered.data());
    // The answer has arrived, but the sender's thread is still in the callback and has not handled
    // it.
    EXPECT_EQ(outcome->statusCount(), 0);
    // The loop is told to end before the busy work returns to it.
    sender->quit();
    busy.open();
    sender->stopAndWait();

    EXPECT_EQ(outcome->statuses, QList<int> { 200 });
    // The queued record has neither a log record nor a status: the stop finishes answers that are
    // there but does not start posts.
    EXPECT_FALSE(logged(3924, "request_id").contains(QString::number(quintptr(queued.data()))));
    EXPECT_EQ(outcomeOf(queued.data())->statusCount(), 0);
}

// A redirect to the same server is followed within the attempt, and 307 keeps the method and the
// body. A redirect to another server is not followed and counts as a failure, so neither the body
// nor the X-Signature header gets there. A different port is enough to make another origin.
TEST_F(WebhookResponserTest, RedirectsStayWithinTheOrigin)
{
    HttpTestServer elsewhere;
    elsewhere.start();
    elsewhere.setHandler([](const Request &) { return answer(200); });
    server.setHandler([&](const Request &request) {
        if (request.target == "/same")
            return Response::redirect("/landing", 307);
        if (request.target == "/away")
            return Response::redirect(elsewhere.url("/landing").toEncoded(), 307);
        return answer(200);
    });
    auto *sender = startSender(settings(1));
    struct Row
    {
        const char *name;
        QString path;
        QList<QByteArray> targets;
        bool delivered;
    };
    // /same and /landing belong to one attempt, while /away appears twice because the refused
    // redirect is retried once.
    const Row rows[] = {
        { "same origin", "/same", { "/same", "/landing" }, true },
        { "another server", "/away", { "/away", "/away" }, false },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const int before = server.requestCount();
        auto info = record(server.url(row.path));
        info->body = "{\"a\": 1}";
        info->headers = { { "X-Signature", "secret" } };
        emit sender->newRequest_signal(info);
        const auto outcome = outcomeOf(info.data());
        ASSERT_TRUE(waitForStatus(*outcome));
        // mid(before) leaves out the requests of the earlier row.
        EXPECT_EQ(targets(server).mid(before), row.targets);
        const Request last = server.requests().constLast();
        EXPECT_EQ(last.body, info->body);
        // The sender is not stopped in this test, so the lists are read under the lock.
        std::lock_guard lock(outcome->mutex);
        if (row.delivered) {
            EXPECT_EQ(outcome->statuses, QList<int> { 200 });
            EXPECT_TRUE(outcome->retries.isEmpty());
        } else {
            // The redirect is the reply: its status, and the error of a refused redirect.
            EXPECT_EQ(outcome->statuses, QList<int> { 307 });
            EXPECT_EQ(outcome->retries, QList<int> { 1 });
            EXPECT_EQ(logged(3926, "error_code"), QStringList(2, "11"));
        }
    }
    EXPECT_EQ(elsewhere.requestCount(), 0);
}

// Adds a TLS server with certificates made for the test. The default SSL configuration belongs to
// the whole process, so it is saved in SetUp and put back in TearDown, lest the test CA stay
// trusted in later tests.
class WebhookTlsTest : public WebhookResponserTest
{
protected:
    void SetUp() override
    {
        WebhookResponserTest::SetUp();
        certificates = TestCertificates::make(tmp.path());
        tlsServer = std::make_unique<HttpTestServer>(certificates);
        tlsServer->start();
        tlsServer->setHandler([](const Request &) { return answer(200); });
        savedConfiguration = QSslConfiguration::defaultConfiguration();
    }
    void TearDown() override
    {
        // The senders are stopped before the default configuration changes under them.
        WebhookResponserTest::TearDown();
        QSslConfiguration::setDefaultConfiguration(savedConfiguration);
    }

    TestCertificates certificates;
    std::unique_ptr<HttpTestServer> tlsServer;
    QSslConfiguration savedConfiguration;
};

// Changes the default SSL configuration for each row and only then starts a sender, so its
// connections take up the row's trust. A server whose certificate fails the check gets no request,
// and the delivery ends with 444 like one that found no receiver.
TEST_F(WebhookTlsTest, OnlyAVerifiedServerGetsTheDelivery)
{
    struct Row
    {
        const char *name;
        bool trustCa;
        QString host;
        int status;
        // One for each attempt: with one retry allowed, a failing row has two.
        int tlsFailures;
    };
    const Row rows[] = {
        { "untrusted certificate", false, "127.0.0.1", 444, 2 },
        { "trusted CA", true, "127.0.0.1", 200, 0 },
        { "name the certificate does not carry", true, "localhost", 444, 2 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Starts from the saved configuration in each row, so a CA added for one row is not
        // carried into the next.
        QSslConfiguration configuration = savedConfiguration;
        if (row.trustCa)
            configuration.addCaCertificate(certificates.ca);
        QSslConfiguration::setDefaultConfiguration(configuration);
        recorder->clear();
        const int before = tlsServer->requestCount();
        auto *sender = startSender(settings(1));
        QUrl url = tlsServer->url("/tls");
        // Only the host changes. localhost leads to the same machine, but it is not a name in the
        // certificate, so the check fails although the CA is trusted.
        url.setHost(row.host);
        auto info = record(url);
        emit sender->newRequest_signal(info);
        const auto outcome = outcomeOf(info.data());
        ASSERT_TRUE(waitForStatus(*outcome));
        sender->stopAndWait();

        EXPECT_EQ(outcome->statuses, QList<int> { row.status });
        // A failed handshake ends before the request is sent, so the server counts nothing.
        EXPECT_EQ(tlsServer->requestCount() - before, row.status == 200 ? 1 : 0);
        QStringList texts;
        // verify() uses the default configuration set above and the row's host name, so it yields
        // the errors the sender should meet, and the test need not spell out their wording.
        for (const QSslError &error : QSslCertificate::verify({ certificates.cert }, row.host))
            texts.append(error.errorString());
        EXPECT_EQ(logged(4174, "issue"), QStringList(row.tlsFailures, texts.join(", ")));
        if (row.tlsFailures) {
            EXPECT_EQ(logged(3926, "error_code").value(0), "6");
        }
    }
}

// Pending replies and retry timers are dropped when the sender stops, without a status and without leaks.
TEST_F(WebhookResponserTest, StopsPromptlyWithWorkPending)
{
    HttpTestServer silent;
    silent.start();
    silent.setHandler([](const Request &) {
        Response response;
        response.silent = true;
        return response;
    });
    server.setHandler([](const Request &) { return answer(500); });
    QVariantMap longDelays = settings(3);
    // The first wait is far longer than the test, so a failed record is still waiting for its
    // retry when the sender stops.
    longDelays["delayduration"] = 600000;
    auto *sender = startSender(longDelays);
    // Weak pointers watch the records without keeping them. `info` goes at the end of each turn of
    // the loop, so from then on only the sender's side holds a record.
    QList<QWeakPointer<WebhookResponseInfoBase>> handedIn;
    QList<std::shared_ptr<Outcome>> pending;
    // Odd records go to the silent server and even ones fail, which leaves three open replies and
    // three waiting retries at the stop.
    for (int i = 0; i < 6; ++i) {
        const webhook_info_ptr info = record(i % 2 ? silent.url("/") : server.url("/fail"));
        handedIn.append(info);
        pending.append(outcomeOf(info.data()));
        emit sender->newRequest_signal(info);
    }
    ASSERT_TRUE(waitUntil([&] { return silent.requestCount() == 3 && logged(3929, "wait_in").size() == 3; }));
    runWithDeadline("stopping the sender", [sender] { sender->stopAndWait(); });
    for (const auto &outcome : std::as_const(pending))
        EXPECT_EQ(outcome->statusCount(), 0);
    // Destroys the sender as well, so that records still held in its own members would be released
    // before the check.
    senders.clear();
    for (const auto &info : std::as_const(handedIn))
        EXPECT_TRUE(info.isNull()); // nothing holds a record any more
}

// Deliveries from many threads while the settings change; ThreadSanitizer checks the hand-offs.
TEST_F(WebhookResponserTest, DeliveriesFromManyThreadsWhileSettingsChange)
{
    server.setHandler([](const Request &request) { return answer(request.target == "/fail" ? 500 : 200); });
    QVariantMap quick = settings(1);
    quick["delayduration"] = 1;
    quick["delayprogression"] = 1;
    auto *sender = startSender(quick);
    constexpr int Threads = 8;
    constexpr int PerThread = 4;
    QList<QSharedPointer<WebhookResponseInfo>> infos;
    for (int i = 0; i < Threads * PerThread; ++i)
        infos.append(record(server.url(i % 4 == 0 ? "/fail" : "/ok")));
    std::atomic<bool> done { false };
    // Moves the retry limit through 0, 1 and 2 until the deliveries have ended. A failing delivery
    // may meet any of these, hence at most two retries below.
    std::thread changer([&] {
        for (int n = 0; !done.load(); n = (n + 1) % 3) {
            QVariantMap value = quick;
            value["maxretrytime"] = n;
            sender->onConfig(Key, value);
            std::this_thread::yield();
        }
    });
    // Thread t hands in the records t × 4 to t × 4 + 3, so no record is given twice, and the first
    // of each four is a failing one.
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < PerThread; ++i)
                emit sender->newRequest_signal(infos.at(t * PerThread + i));
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    // Kept in a variable and asserted only after the changer is joined: leaving the function with
    // a joinable std::thread would end the program.
    const bool allEnded = waitUntil([&] {
        std::lock_guard lock(endedMutex);
        return ended.size() == infos.size();
    });
    done = true;
    changer.join();
    ASSERT_TRUE(allEnded);
    sender->stopAndWait();
    for (const auto &info : std::as_const(infos)) {
        const auto outcome = outcomeOf(info.data());
        // Changing settings may alter the number of retries, but each record still gets one
        // status.
        EXPECT_EQ(outcome->statusCount(), 1);
        EXPECT_LE(outcome->retries.size(), 2);
    }
}

} // namespace
