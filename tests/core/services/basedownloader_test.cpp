/*
 * Drives a downloader thread against local HTTP and TLS servers and checks the outcome, the bytes
 * stored, the requests made and the log records. A test starts a downloader, hands it a context
 * that points at a file resource, and waits until the finished counter or the outcome shows the
 * end. The outcome status is 0 while a download runs, 1 for success, 2 for the overall limit, 3
 * for failure and 4 for cancellation. The downloader has to go before the servers it talks to,
 * which decides member order and the explicit resets.
 */
#include "core/services/basedownloader.h"
#include "common/base/sanitizerannotations.h"
#include "fileresource.h"
#include "gate.h"
#include "httptestserver.h"
#include "fakes/recordingoutput.h"
#include "tempdir.h"
#include "waituntil.h"

#include <QSslConfiguration>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>

namespace {

using vek::core::BaseDownloadContext;
using vek::core::BaseDownloader;
using vek::core::BaseDownloadResource;
using vek::test::FileResource;
using vek::test::HttpTestServer;
using vek::test::RecordingOutput;
using vek::test::TestDownloader;
using Request = HttpTestServer::Request;
using Response = HttpTestServer::Response;

using Tweak = std::function<void(BaseDownloadContext &)>;

class BaseDownloaderTest : public vek::test::TempDirTest
{
protected:
    void SetUp() override
    {
        // The recorder goes in first, so that what the server and the downloader log from their
        // start can be recorded.
        recorder = RecordingOutput::install();
        server.start();
    }

    // Shortening the minute lets limits given in minutes run out quickly: with 100 ms, a
    // timeoutMinutes of 3 ends after 300 ms. A second call replaces the downloader, so stop the
    // old one first, as the table test does at the end of each row.
    void startDownloader(std::chrono::milliseconds minute = std::chrono::minutes(1))
    {
        downloader = std::make_unique<TestDownloader>(minute);
        downloader->start();
    }

    // The counter gives file1, file2 and so on, so no two downloads of a test write to the same
    // file. An expected size of -1 leaves the length open. The caller owns the resource and must
    // hold it until the download has ended.
    std::unique_ptr<FileResource> newResource(const QUrl &url, qint64 expected = -1)
    {
        auto resource = std::make_unique<FileResource>(tmp.filePath(QStringLiteral("file%1").arg(++m_files)), expected);
        resource->url = url;
        return resource;
    }

    // The context is handed over with the signal and not deleted here, while the resource stays
    // with the caller. The tweak runs last so that it can override the values set above it, and
    // before the emit because the downloader may use the context on its own thread from then on.
    void hand(FileResource *resource, const QString &dataId = QString(), const Tweak &tweak = {})
    {
        auto *context = new BaseDownloadContext;
        context->dataId = dataId;
        context->resource = resource;
        context->startTime = QDateTime::currentMSecsSinceEpoch();
        if (tweak)
            tweak(*context);
        emit downloader->startDownload_signal(context);
    }

    // Runs one download to its end.
    std::unique_ptr<FileResource> download(const QUrl &url, qint64 expected = -1, const Tweak &tweak = {})
    {
        auto resource = newResource(url, expected);
        // Read before the hand-over: a quick download could finish before a later read, and the
        // wait would then never see the count rise.
        const int before = downloader->finished;
        hand(resource.get(), QStringLiteral("data"), tweak);
        EXPECT_TRUE(vek::test::waitUntil([&] { return downloader->finished > before; }, 30000));
        return resource;
    }

    QList<Log::log_info_ptr> logged(quint64 msgid)
    {
        // Settling first lets records still on their way arrive before the lookup; without it a
        // count could come out too low.
        EXPECT_TRUE(recorder->settle());
        return recorder->recordsWithId(msgid);
    }

    RecordingOutput *recorder = nullptr;
    HttpTestServer server;
    std::unique_ptr<TestDownloader> downloader; // stops before the servers go

private:
    int m_files = 0;
};

Response body(const QByteArray &bytes)
{
    Response response;
    response.body = bytes;
    return response;
}

Response withStatus(int status, const QByteArray &bytes)
{
    Response response = body(bytes);
    response.status = status;
    return response;
}

// Half the announced body, dripped long enough for the network layer to report progress (it reports at
// most every 100 ms), then silence.
Response stalling(qint64 sent = 1500)
{
    // With the default, 300 bytes go out every 50 ms in five pieces while 3000 are announced, so
    // the client is left waiting at 1500 of 3000.
    Response response;
    response.body = QByteArray(sent, 's');
    response.contentLength = sent * 2;
    response.dripBytes = sent / 5;
    response.dripIntervalMs = 50;
    response.stall = true;
    return response;
}

// Accepts the request and never answers.
Response silent()
{
    Response response;
    response.silent = true;
    return response;
}

// An answer whose body would not end: part of it, then silence.
Response endlessBody(int status, const QList<QPair<QByteArray, QByteArray>> &headers = {})
{
    // 8 MiB are sent of an announced 1 GiB. A client that insisted on the whole body would hang
    // until its stall timeout, which the rows using this set to 60 s, beyond the 30 s that
    // download() waits.
    Response response = withStatus(status, QByteArray(8 * 1024 * 1024, 'e'));
    response.headers = headers;
    response.contentLength = qint64(1) << 30;
    response.stall = true;
    return response;
}

// One row of the table test below. Rows are filled by position, so a new member belongs at the end
// with a default; put in the middle, it would shift the values of the existing rows.
struct ScriptRow
{
    const char *name;
    // Answers the n-th request (from 1) for a path.
    std::function<Response(int n, const QByteArray &target)> script;
    qint64 expected = -1;
    Tweak tweak;
    qint32 status;
    const char *error;
    // Each id must turn up at least once. Others may appear too, apart from 4158, which must be
    // missing unless it is listed.
    std::set<quint64> logIds;
    int requests;
    qint64 bytes = -1; // -1: not checked
    std::chrono::milliseconds minute = std::chrono::minutes(1);
};

Response redirectChain(const QByteArray &target, int hops)
{
    // For "/r3" this is 3. With hops = 4 the targets are "/", "/r1", "/r2", "/r3" and "/r4", five
    // requests of which the last gets the body. With hops = 5, "/r4" redirects once more, and the
    // downloader must refuse that fifth redirect, so the count of requests is again five.
    const int hop = target.mid(2).toInt(); // "/r<n>"
    if (target == "/" || hop < hops)
        return Response::redirect("/r" + QByteArray::number(target == "/" ? 1 : hop + 1));
    return body("end");
}

TEST_F(BaseDownloaderTest, ServerScriptsEndWithTheirStatus)
{
    const auto stallMs = [](qint32 ms) { return [ms](BaseDownloadContext &c) { c.stallTimeoutMs = ms; }; };
    const auto unannouncedBound
        = [](qint64 bytes) { return [bytes](BaseDownloadContext &c) { c.maxUnannouncedBytes = bytes; }; };
    // A limit whose milliseconds wrap a 32-bit interval to 32 ms.
    constexpr qint64 WrappingMinutes = 106157275;
    const ScriptRow rows[] = {
        { "exact length", [](int, const QByteArray &) { return body(QByteArray(1000, 'a')); }, -1, {}, 1, "",
            { 4156, 4172 }, 1, 1000 },
        // Written in batches while it arrives, the tail when the reply finishes.
        { "longer than a read batch", [](int, const QByteArray &) { return body(QByteArray(786555, 'l')); }, -1,
            {}, 1, "", { 4172 }, 1, 786555 },
        { "short of the caller's size", [](int, const QByteArray &) { return body(QByteArray(999, 'a')); }, 1000,
            {}, 3, "Content length mismatched", { 4172 }, 1, 999 },
        { "past the caller's size", [](int, const QByteArray &) { return body(QByteArray(1001, 'a')); }, 1000, {},
            3, "Data writing error", { 4157 }, 1 },
        { "chunked without length",
            [](int, const QByteArray &) {
                Response response = body(QByteArray(5000, 'c'));
                response.chunked = true;
                response.dripBytes = 1000;
                response.dripIntervalMs = 5;
                return response;
            },
            -1, {}, 1, "", { 4172 }, 1, 5000 },
        // A body whose length nobody announced is bounded; one with a length is not.
        { "without length, past its bound",
            [](int, const QByteArray &) {
                // Chunks of 4096 bytes reach 8192 after two and 12288 with the third, which
                // crosses the bound of 10000. The row expects exactly 10000 bytes in the file, so
                // the part up to the bound is still written.
                Response response = body(QByteArray(1024 * 1024, 'c'));
                response.chunked = true;
                response.dripBytes = 4096;
                response.dripIntervalMs = 5;
                return response;
            },
            -1, unannouncedBound(10000), 3, "Maximum size exceeded", { 5451 }, 1, 10000 },
        { "without length, at its bound",
            [](int, const QByteArray &) {
                // Exactly 10000 bytes against a bound of 10000: reaching the bound still succeeds.
                Response response = body(QByteArray(10000, 'c'));
                response.chunked = true;
                return response;
            },
            -1, unannouncedBound(10000), 1, "", { 4172 }, 1, 10000 },
        { "with length, past the bound", [](int, const QByteArray &) { return body(QByteArray(20000, 'a')); }, -1,
            unannouncedBound(10000), 1, "", { 4172 }, 1, 20000 },
        // Each attempt has an overall timer of its own; the earlier ones go.
        { "four redirects", [](int, const QByteArray &t) { return redirectChain(t, 4); }, -1,
            [](BaseDownloadContext &c) { c.timeoutMinutes = 10; }, 1, "", { 4173 }, 5, 3 },
        { "five redirects", [](int, const QByteArray &t) { return redirectChain(t, 5); }, -1, {}, 3,
            "Reach redirect limit", { 4159 }, 5 },
        { "relative redirect",
            [](int, const QByteArray &t) { return t == "/" ? Response::redirect("a/../final?x=1") : body("end"); },
            -1, {}, 1, "", { 4173 }, 2, 3 },
        { "error status", [](int, const QByteArray &) { return withStatus(404, "missing"); }, -1, {}, 3,
            "Connection error", { 4166 }, 1 },
        // Ended at its status, neither reading its body nor waiting for it to end.
        { "error status before a large body", [](int, const QByteArray &) { return endlessBody(404); }, -1,
            stallMs(60000), 3, "Connection error", { 5450 }, 1, 0 },
        { "error status before a large body without length",
            [](int, const QByteArray &) {
                // Seconds long, in chunks.
                Response response = endlessBody(500);
                // At 32 KiB every 20 ms, the 8 MiB take 256 steps, about 5 s. Data keeps arriving
                // all that time, so no stall helps to end the download; the status alone has to,
                // with 0 bytes written.
                response.chunked = true;
                response.dripBytes = 32 * 1024;
                response.dripIntervalMs = 20;
                return response;
            },
            -1, stallMs(60000), 3, "Connection error", { 5450 }, 1, 0 },
        { "redirect before a large body",
            [](int, const QByteArray &t) {
                return t == "/" ? endlessBody(302, { { "Location", "/end" } }) : body("end");
            },
            -1, stallMs(60000), 1, "", { 4173 }, 2, 3 },
        { "other status without network error",
            [](int, const QByteArray &) { return withStatus(203, "abc"); }, -1, {}, 3, "Content length mismatched", { 4158 }, 1, 3 },
        { "stall after three restarts", [](int, const QByteArray &) { return stalling(); }, -1, stallMs(1000), 3,
            "Server took too long to respond", { 4160, 4161 }, 4, 1500 },
        { "recovery after a restart",
            [](int n, const QByteArray &) { return n == 1 ? stalling() : body(QByteArray(200, 'b')); }, -1,
            stallMs(200), 1, "", { 4160 }, 2, 200 },
        // The first attempt got further than the whole second one: its mark must not hold the second back.
        { "restart below the first attempt's progress",
            [](int n, const QByteArray &) {
                // The first attempt stops at 20000 bytes. The second needs 20 pieces at 30 ms,
                // about 600 ms, and never passes 6000 bytes, so a stall check that still compared
                // against 20000 would fire after 400 ms, in the middle of it.
                if (n == 1)
                    return stalling(20000);
                Response response = body(QByteArray(6000, 'd'));
                response.dripBytes = 300;
                response.dripIntervalMs = 30;
                return response;
            },
            -1, stallMs(400), 1, "", { 4160 }, 2, 6000 },
        { "overall limit without progress",
            [](int, const QByteArray &) { return silent(); }, -1,
            [](BaseDownloadContext &c) {
                // With this row's minute of 100 ms the limit is 300 ms, well under the stall
                // timeout of 5000 ms. The overall limit is therefore what ends the download:
                // status 2, no error text and a single request, as it leads to no restart.
                c.timeoutMinutes = 3;
                c.stallTimeoutMs = 5000;
            },
            2, "", { 4164 }, 1, -1, std::chrono::milliseconds(100) },
        { "silent server", [](int, const QByteArray &) { return silent(); }, -1, stallMs(200), 3,
            "Server took too long to respond", { 4160, 4161 }, 4 },
        { "overall limit past the timer's range",
            [](int, const QByteArray &) {
                // 106157275 minutes are 6369436500000 ms, which is 1483 times 2^32 plus 32. Cut to
                // 32 bits, the limit would run out after 32 ms, well inside this sleep, and the
                // answer would come too late.
                QThread::msleep(300);
                return body("late");
            },
            -1, [](BaseDownloadContext &c) { c.timeoutMinutes = WrappingMinutes; }, 1, "", { 4172 }, 1, 4 },
    };
    for (const ScriptRow &row : rows) {
        SCOPED_TRACE(row.name);
        std::atomic<int> count { 0 };
        // The handler refers to this turn's row and count, so the downloader is stopped before the
        // turn ends. The count covers restarts and redirected requests alike, and the script sees
        // 1 for the first.
        server.setHandler([&](const Request &request) { return row.script(++count, request.target); });
        recorder->clear();
        startDownloader(row.minute);
        const auto resource = download(server.url(), row.expected, row.tweak);
        const auto outcome = resource->outcome();
        EXPECT_EQ(outcome.status, row.status);
        EXPECT_EQ(outcome.error, QString::fromLatin1(row.error));
        EXPECT_EQ(count, row.requests);
        // The resource is reset once for each request, whether a restart or a redirect caused it.
        // The bytes checked below are thus those of the last attempt: four stalled attempts leave
        // 1500 bytes, not 6000.
        EXPECT_EQ(resource->resets, row.requests);
        if (row.bytes >= 0) {
            EXPECT_EQ(outcome.bytesWritten, row.bytes);
            EXPECT_EQ(resource->content().size(), row.bytes);
            // A length never announced becomes the received count.
            if (row.status == 1) {
                EXPECT_EQ(outcome.expectedSize, row.bytes);
            }
        }
        for (const quint64 id : row.logIds)
            EXPECT_FALSE(logged(id).isEmpty()) << id;
        // Data left in the reply at its end is only that of an answer whose body is not written.
        EXPECT_EQ(logged(4158).isEmpty(), row.logIds.count(4158) == 0);
        // One closing record per download, however many restarts or redirects it took.
        const auto finished = logged(4172);
        ASSERT_EQ(finished.size(), 1);
        EXPECT_EQ(RecordingOutput::field(*finished.at(0), "result"), row.status == 1 ? "success" : "failed");
        downloader->stopAndWait();
    }
}

// A caller on another thread learns the end from the status, read under the resource's lock while the
// downloader writes it.
TEST_F(BaseDownloaderTest, CallerObservesTheStatusWhileTheDownloadRuns)
{
    server.setHandler([](const Request &) { return withStatus(404, "missing"); });
    startDownloader();
    auto resource = newResource(server.url());
    hand(resource.get());
    // Waits on the status itself. The finished counter may rise a little later, so it gets a wait
    // of its own at the end.
    ASSERT_TRUE(vek::test::waitUntil([&] { return resource->outcome().status != 0; }));
    const auto outcome = resource->outcome();
    EXPECT_EQ(outcome.status, 3);
    EXPECT_EQ(outcome.error, "Connection error");
    ASSERT_TRUE(vek::test::waitUntil([&] { return downloader->finished == 1; }));
}

// The downloader reads every download through one buffer: a short body after a long one, and a body past the
// buffer's size, must each arrive as sent, with nothing of another.
TEST_F(BaseDownloaderTest, DownloadsInTurnKeepTheirOwnBytes)
{
    QByteArray large(700 * 1024, Qt::Uninitialized);
    // The pattern repeats every 23 bytes, so data displaced by a power-of-two buffer size does not
    // line up with itself and the comparison notices.
    for (qsizetype i = 0; i < large.size(); ++i)
        large[i] = char('a' + i % 23);
    const QByteArray bodies[] = { large, QByteArray("short"), large.left(300 * 1024 + 7), QByteArray(3, 'z') };
    std::atomic<int> next { 0 };
    // Each download is expected to make one request, so the n-th answer is the n-th body. The
    // pairing holds only while no download restarts.
    server.setHandler([&](const Request &) { return body(bodies[next++]); });
    startDownloader();
    for (const QByteArray &expected : bodies) {
        const auto resource = download(server.url());
        const auto outcome = resource->outcome();
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.bytesWritten, expected.size());
        EXPECT_TRUE(resource->content() == expected) << expected.size();
    }
}

TEST_F(BaseDownloaderTest, RelativeRedirectReplacesTheResourceUrl)
{
    // Resolved against "/", the reference "x/../final" becomes "/final", since the ".." takes back
    // the "x". The resource must end up with that absolute URL, not with the text of the header.
    server.setHandler(
        [](const Request &request) { return request.target == "/" ? Response::redirect("x/../final") : body("e"); });
    startDownloader();
    const auto outcome = download(server.url())->outcome();
    EXPECT_EQ(outcome.url, server.url("/final"));
}

// Adds a TLS server whose certificate is not accepted until the test calls trustCa().
class TlsDownloaderTest : public BaseDownloaderTest
{
protected:
    void SetUp() override
    {
        BaseDownloaderTest::SetUp();
        certificates = vek::test::TestCertificates::make(tmp.path());
        tls = std::make_unique<HttpTestServer>(certificates);
        tls->start();
    }

    void TearDown() override
    {
        // The TLS server belongs to this derived class and would be destroyed before the base's
        // downloader, so the downloader goes here first. The default TLS configuration is
        // process-wide and is then put back, or later tests would inherit the added CA.
        downloader.reset();
        QSslConfiguration::setDefaultConfiguration(m_original);
    }

    // Works on the process-wide default, so it has to run before the connection that needs it.
    void trustCa()
    {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.addCaCertificate(certificates.ca);
        QSslConfiguration::setDefaultConfiguration(configuration);
    }

    vek::test::TestCertificates certificates;
    std::unique_ptr<HttpTestServer> tls;

private:
    // Captured while the fixture is being built, before a test can add its CA.
    QSslConfiguration m_original = QSslConfiguration::defaultConfiguration();
};

TEST_F(TlsDownloaderTest, UntrustedCertificateFailsWithItsChainLogged)
{
    // trustCa() is left out in this test, so the download must fail at the certificate, with none
    // of this body written.
    tls->setHandler([](const Request &) { return body("secret"); });
    startDownloader();
    const auto resource = download(tls->url());
    const auto outcome = resource->outcome();
    EXPECT_EQ(outcome.status, 3);
    EXPECT_EQ(outcome.error, "Connection error");
    EXPECT_EQ(outcome.bytesWritten, 0);

    ASSERT_EQ(logged(4168).size(), 1);
    // The chain length is taken from the log and then serves as the expected number of 4171
    // records, so the test does not depend on how many certificates are presented. The entry with
    // index 0 must be the server's own certificate.
    const QString count = RecordingOutput::field(*logged(4168).at(0), "count");
    EXPECT_GE(count.toInt(), 1);
    EXPECT_EQ(logged(4169).size(), 1);
    const auto items = logged(4170);
    ASSERT_FALSE(items.isEmpty());
    EXPECT_EQ(RecordingOutput::field(*items.at(0), "index"), "0");
    EXPECT_EQ(RecordingOutput::field(*items.at(0), "cert"), certificates.cert.toText());
    EXPECT_TRUE(RecordingOutput::field(*items.at(0), "digest")
                    .contains(QString::fromLatin1(certificates.cert.digest(QCryptographicHash::Md5).toHex())));
    EXPECT_EQ(logged(4171).size(), count.toInt());
}

struct SchemeRow
{
    const char *name;
    bool tlsFirst; // the first request goes to the TLS server
    QByteArray location; // "" for none; "@plain" and "@tls" name the test servers
    qint32 status;
    const char *error;
    quint64 logId;
};

TEST_F(TlsDownloaderTest, OnlyHttpAndHttpsAreFetchedAndNeverDowngraded)
{
    const QString path = tmp.writeFile(QStringLiteral("local.txt"), "local content");
    // Without the trusted CA, the rows that use https would fail at the certificate and never show
    // how their redirect is treated.
    trustCa();
    const SchemeRow rows[] = {
        { "file at the start", false, "file", 3, "Unsupported URL scheme", 4175 },
        { "qrc at the start", false, "qrc", 3, "Unsupported URL scheme", 4175 },
        { "redirect to a file", false, QUrl::fromLocalFile(path).toEncoded(), 3, "Insecure redirect",
            4176 },
        { "redirect from https to http", true, "@plain", 3, "Insecure redirect", 4176 },
        { "redirect from http to https", false, "@tls", 1, "", 4173 },
    };
    const auto answer = [&](const QByteArray &location) {
        // The location is copied because the handler lives on after this call returns. "/end" is
        // tested first, so either server gives the final body there instead of redirecting again.
        return [&, location](const Request &request) {
            if (request.target == "/end")
                return body("remote");
            if (location == "@plain")
                return Response::redirect(server.url("/end").toEncoded());
            if (location == "@tls")
                return Response::redirect(tls->url("/end").toEncoded());
            return Response::redirect(location);
        };
    };
    startDownloader();
    for (const SchemeRow &row : rows) {
        SCOPED_TRACE(row.name);
        recorder->clear();
        // Both servers get the same handler, since the first request and the redirected one may go
        // to either.
        server.setHandler(answer(row.location));
        tls->setHandler(answer(row.location));
        QUrl url = row.tlsFirst ? tls->url() : server.url();
        // In these two rows the location is just a marker that selects the start URL, which is
        // itself what must be refused.
        if (row.location == "file")
            url = QUrl::fromLocalFile(path);
        else if (row.location == "qrc")
            url = QUrl(QStringLiteral("qrc:/local.txt"));
        const auto resource = download(url);
        const auto outcome = resource->outcome();
        EXPECT_EQ(outcome.status, row.status);
        EXPECT_EQ(outcome.error, QString::fromLatin1(row.error));
        // The local file's text contains "local" and the remote body does not, so this tells
        // whether a local file was read.
        EXPECT_FALSE(resource->content().contains("local"));
        EXPECT_FALSE(logged(row.logId).isEmpty());
    }
}

struct CredentialRow
{
    const char *name;
    bool crossOrigin;
};

TEST_F(BaseDownloaderTest, CredentialsStayWithTheirOrigin)
{
    // A local of the test, destroyed before the fixture's members. The downloader is therefore
    // reset at the end of the test, while this server still exists.
    HttpTestServer other;
    other.start();
    other.setHandler([](const Request &) { return body("end"); });
    startDownloader();
    const CredentialRow rows[] = { { "same origin", false }, { "other origin", true } };
    const QMap<QByteArray, QByteArray> headers = { { "Authorization", "Basic dTpw" },
        { "Proxy-Authorization", "Basic cDpw" }, { "Cookie", "session=1" }, { "X-Trace", "kept" } };
    for (const CredentialRow &row : rows) {
        SCOPED_TRACE(row.name);
        const QUrl target = row.crossOrigin ? other.url("/end") : server.url("/end");
        server.setHandler([&](const Request &request) {
            return request.target == "/end" ? body("end") : Response::redirect(target.toEncoded());
        });
        // Requests are counted over the server's whole life, so the expected total is relative to
        // what it had before this row.
        const int before = (row.crossOrigin ? other : server).requestCount();
        const int made = row.crossOrigin ? 1 : 2; // the redirect's request, then the one it leads to
        const auto outcome
            = download(server.url(), -1, [&](BaseDownloadContext &c) { c.headers = headers; })->outcome();
        EXPECT_EQ(outcome.status, 1);
        const auto requests = (row.crossOrigin ? other : server).requests();
        ASSERT_EQ(requests.size(), before + made);
        const Request &redirected = requests.last();
        EXPECT_EQ(redirected.headers.value("x-trace"), "kept");
        // These three must arrive when the origin stays the same and be missing when it changes,
        // whereas X-Trace passes in both rows. The names are in lower case here although they were
        // sent in mixed case.
        for (const QByteArray name : { "authorization", "proxy-authorization", "cookie" })
            EXPECT_EQ(redirected.headers.contains(name), !row.crossOrigin) << name.constData();
    }
    downloader.reset();
}

TEST_F(BaseDownloaderTest, LoggedUrlsCarryNeitherUserInformationNorQuery)
{
    server.setHandler([](const Request &request) {
        if (request.target.startsWith("/start"))
            return Response::redirect("/next?sig=SIGNEDTOKEN");
        return withStatus(404, "missing");
    });
    startDownloader();
    QUrl url = server.url(QStringLiteral("/start?token=QUERYTOKEN"));
    url.setUserInfo(QStringLiteral("admin:PASSWORD"));
    const auto outcome = download(url)->outcome();
    EXPECT_EQ(outcome.status, 3);
    ASSERT_TRUE(recorder->settle());
    // Both records must exist, or the search below could pass without having seen the URLs of the
    // failed request and of the redirect.
    ASSERT_FALSE(logged(4166).isEmpty());
    ASSERT_FALSE(logged(4173).isEmpty());
    for (const auto &record : recorder->records()) {
        const QString text = RecordingOutput::fieldsText(*record);
        for (const char *secret : { "SIGNEDTOKEN", "QUERYTOKEN", "PASSWORD", "admin" })
            EXPECT_FALSE(text.contains(QLatin1String(secret))) << text.toStdString();
    }
    // The path is kept in the log; with the query cut off, "/start" is where the text ends.
    EXPECT_TRUE(RecordingOutput::field(*logged(4156).at(0), "url").endsWith("/start"));
}

struct CancelRow
{
    const char *name;
    QString dataId;
    bool onOwnThread;
    bool result;
};

TEST_F(BaseDownloaderTest, CancelByDataId)
{
    server.setHandler([](const Request &request) {
        Response response;
        // Requests other than "/done" get no answer, so both active downloads stay open until they
        // are cancelled.
        response.silent = request.target != "/done";
        response.body = "done";
        return response;
    });
    startDownloader();
    // With a direct connection the lambda runs in whichever thread emits, hence the atomic. It
    // counts how often cancelDownload() goes through the signal.
    std::atomic<int> emitted { 0 };
    QObject::connect(
        downloader.get(), &BaseDownloader::cancelDownload_signal, downloader.get(),
        [&emitted](const QString &, bool &) { ++emitted; }, Qt::DirectConnection);

    const auto done = download(server.url("/done"));
    ASSERT_EQ(done->outcome().status, 1);
    auto other = newResource(server.url("/a"));
    auto own = newResource(server.url("/b"));
    hand(other.get(), QStringLiteral("active-a"));
    hand(own.get(), QStringLiteral("active-b"));
    // The finished download made the first request; the other two show that both downloads are
    // under way before cancelling starts.
    ASSERT_TRUE(vek::test::waitUntil([&] { return server.requestCount() == 3; }));

    const CancelRow rows[] = {
        { "empty", QString(), false, false },
        { "unknown", QStringLiteral("nope"), false, false },
        { "finished", QStringLiteral("data"), false, false },
        { "other case", QStringLiteral("ACTIVE-A"), false, false },
        { "active, from another thread", QStringLiteral("active-a"), false, true },
        { "active, on the downloader's thread", QStringLiteral("active-b"), true, true },
    };
    for (const CancelRow &row : rows) {
        SCOPED_TRACE(row.name);
        // Starts as the opposite of the expected value, so a call that never ran cannot pass.
        std::atomic<bool> result { !row.result };
        const auto cancel = [&] { result = downloader->cancelDownload(row.dataId); };
        // The deadline is there because a cancel from another thread may have to wait for the
        // downloader. On the downloader's own thread the blocking invocation returns once the
        // lambda has run, so the result is set before it is compared.
        vek::test::runWithDeadline("cancelDownload", [&] {
            if (row.onOwnThread)
                QMetaObject::invokeMethod(downloader.get(), cancel, Qt::BlockingQueuedConnection);
            else
                cancel();
        });
        EXPECT_EQ(result, row.result);
    }
    EXPECT_EQ(emitted, 4); // every row but the empty id and the one on the downloader's thread
    // One download ended earlier and two were cancelled: a cancelled download counts as finished
    // too.
    ASSERT_TRUE(vek::test::waitUntil([&] { return downloader->finished == 3; }));
    for (FileResource *resource : { other.get(), own.get() }) {
        const auto outcome = resource->outcome();
        EXPECT_EQ(outcome.status, 4);
        EXPECT_EQ(outcome.error, "");
    }
    EXPECT_EQ(done->outcome().status, 1);
    // One record for each cancelled download, in the order of cancelling; the four rows that
    // return false leave none.
    const auto cancelled = logged(4163);
    ASSERT_EQ(cancelled.size(), 2);
    EXPECT_EQ(RecordingOutput::field(*cancelled.at(0), "dataId"), "active-a");
}

TEST_F(BaseDownloaderTest, DownloadHandedOverWhileStoppingIsReleased)
{
    startDownloader();
    vek::test::Gate gate;
    {
        const vek::SanitizerCallerHop hop(downloader.get());
        // Holds the downloader's thread inside a posted call, so the download handed over next
        // cannot be picked up before the interruption is requested.
        QMetaObject::invokeMethod(downloader.get(), [&gate] { gate.pass(); });
    }
    ASSERT_TRUE(gate.waitForArrival());
    auto resource = newResource(server.url());
    hand(resource.get());
    // The interruption has to be in place before the gate opens, or the downloader could start the
    // download normally. The waiting download must still be given an end, status 3 without any
    // request made, so that a caller watching the status is not left hanging.
    downloader->requestInterruption();
    gate.open();
    downloader->stopAndWait();
    const auto outcome = resource->outcome();
    EXPECT_EQ(outcome.status, 3);
    EXPECT_EQ(outcome.error, "Downloader stopped");
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(BaseDownloaderTest, StopLeavesActiveDownloadsAsTheyAre)
{
    server.setHandler([](const Request &) { return stalling(); });
    startDownloader();
    auto resource = newResource(server.url());
    hand(resource.get());
    // 1500 bytes are all that stalling() sends of its announced 3000, so the download is under way
    // and unfinished when the stop comes.
    ASSERT_TRUE(vek::test::waitUntil([&] { return resource->outcome().bytesWritten == 1500; }));
    downloader->stopAndWait();
    // Unlike a download still waiting to be picked up at the stop, an active one gets no end: its
    // status stays 0 and the finished counter does not rise.
    EXPECT_EQ(resource->outcome().status, 0);
    EXPECT_EQ(downloader->finished, 0);
}

} // namespace
