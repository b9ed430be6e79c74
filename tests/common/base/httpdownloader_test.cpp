/*
 * Runs HttpDownloader against local HTTP and HTTPS servers and checks what reaches the target
 * device, what the servers were asked for and what was logged. A test gives its server a handler,
 * starts a downloader on a base URL and then either calls download, which returns the outcome, or
 * downloadAsync, whose DownloadResource arrives through downloadDone_signal on the test's thread.
 * That resource then belongs to the receiver and owns the target device. Log records are picked
 * out by their message number, after the recorder has settled. A downloader has to end before the
 * server it talks to.
 */
#include "common/base/exception.h"
#include "common/base/httpdownloader.h"
#include "common/base/sanitizerannotations.h"
#include "httptestserver.h"
#include "runtimetestutil.h"
#include "tempdir.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QMetaMethod>
#include <QSet>
#include <QSslConfiguration>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using vek::DownloadOptions;
using vek::DownloadResource;
using vek::HttpDownloader;
using vek::test::HttpTestServer;
using vek::test::RecordingOutput;
using Response = HttpTestServer::Response;
using Request = HttpTestServer::Request;

// Leaves the status at the default of Response, which the redirect test sees arrive as 200.
Response ok(const QByteArray &body)
{
    Response response;
    response.body = body;
    return response;
}

// Status, headers and the first bytes, then silence.
QBuffer *openBuffer()
{
    // The bare pointer is meant for downloadAsync: once a request is accepted, the buffer ends up
    // in the delivered resource's device and is deleted with it.
    auto *buffer = new QBuffer;
    buffer->open(QIODevice::ReadWrite);
    return buffer;
}

// Announces 1000 bytes whatever the body's size, so with the default 100 bytes the reply is still
// incomplete when the server falls silent.
Response stalling(const QByteArray &firstBytes = QByteArray(100, 's'))
{
    Response response;
    response.body = firstBytes;
    response.contentLength = 1000;
    response.stall = true;
    return response;
}

// Starts the server for each test but leaves the downloader to the test, since its base URL
// differs from test to test and some tests must reach it before it is started.
class HttpDownloaderTest : public vek::test::TempDirTest
{
protected:
    void SetUp() override
    {
        recorder = RecordingOutput::install();
        server.start();
    }

    void startDownloader(const QString &baseUrl)
    {
        downloader = std::make_unique<HttpDownloader>(baseUrl);
        downloader->start();
    }

    // Runs an asynchronous download to its end and hands over the delivered resource.
    std::unique_ptr<DownloadResource> downloadAsync(
        const QUrl &url, QIODevice *device, const DownloadOptions &options = DownloadOptions())
    {
        // Declared before receiver, so it is destroyed after it: by then the connection that
        // writes to result is gone. If the wait times out, the caller gets null, which is why the
        // tests assert the returned pointer before they use it.
        std::unique_ptr<DownloadResource> result;
        QObject receiver;
        onDone(&receiver, [&result](DownloadResource *resource) { result.reset(resource); });
        EXPECT_TRUE(downloader->downloadAsync(url, device, options));
        EXPECT_TRUE(vek::test::waitUntil([&result] { return result != nullptr; }, 60000));
        return result;
    }

    // Every resource that downloadDone_signal delivers while the receiver lives lands in delivered.
    void collectDelivered(QObject *receiver, QList<DownloadResource *> *delivered)
    {
        onDone(receiver, [delivered](DownloadResource *resource) { delivered->append(resource); });
    }

    // Connects a receiver on the test's thread, which takes the downloader's side of the hand-over first.
    template <class Take> void onDone(QObject *receiver, Take take)
    {
        // With receiver as the context object, the lambda runs in the receiver's thread, when that
        // thread processes its events, and the connection ends with the receiver. A test must
        // therefore wait with its events running, and must connect before it makes the request.
        QObject::connect(
            downloader.get(), &HttpDownloader::downloadDone_signal, receiver, [take](DownloadResource *resource) {
                vek::sanitizerAcquire(resource);
                take(resource);
            });
    }

    // Settles the recorder before asking it, because several tests conclude from an empty list
    // that something was not logged.
    QList<Log::log_info_ptr> logged(quint64 msgid)
    {
        EXPECT_TRUE(recorder->settle());
        return recorder->recordsWithId(msgid);
    }

    RecordingOutput *recorder = nullptr;
    HttpTestServer server;
    std::unique_ptr<HttpDownloader> downloader; // stops before the server goes
};

TEST_F(HttpDownloaderTest, RelativeUrlKeepsTheLastSegmentOfTheBase)
{
    server.setHandler([](const Request &) { return ok("payload"); });
    startDownloader(server.url("/api").toString());
    // The base gains a trailing slash. Without it, resolving a relative URL would replace the last
    // segment: "data/file" against "/api" gives "/data/file", but against "/api/" it gives
    // "/api/data/file".
    EXPECT_EQ(downloader->baseUrl(), server.url("/api/"));

    QBuffer target;
    target.open(QIODevice::ReadWrite);
    ASSERT_TRUE(downloader->download(QUrl("data/file?x=1"), &target));
    EXPECT_EQ(target.data(), "payload");
    ASSERT_EQ(server.requestCount(), 1);
    EXPECT_EQ(server.requests().at(0).target, "/api/data/file?x=1");
    EXPECT_EQ(server.requests().at(0).method, "GET");
}

TEST_F(HttpDownloaderTest, NullDeviceIsRefusedWithoutSignal)
{
    startDownloader(server.url().toString());
    int delivered = 0;
    QObject receiver;
    onDone(&receiver, [&delivered](DownloadResource *resource) {
        ++delivered;
        delete resource;
    });
    EXPECT_FALSE(downloader->download(server.url("/a"), nullptr));
    EXPECT_FALSE(downloader->downloadAsync(server.url("/a"), nullptr));
    // A later request's signal comes after any that the refused one could have caused.
    ASSERT_TRUE(downloader->downloadAsync(server.url("/b"), openBuffer()));
    ASSERT_TRUE(vek::test::waitUntil([&delivered] { return delivered > 0; }));
    // The one delivery is that of /b, and the one request shows that neither call for /a reached
    // the server.
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(server.requestCount(), 1);
}

// A receiver that connects by signature, as with SIGNAL and SLOT, and so sees the signal only under its own
// name and argument type.
class SignatureReceiver : public QObject
{
    Q_OBJECT

public:
    std::unique_ptr<DownloadResource> resource;

public slots:
    // Becomes the owner of the resource. It repeats the sanitizerAcquire call because a connection
    // made by signature does not pass through onDone.
    void fileReceived_slot(vek::DownloadResource *received)
    {
        vek::sanitizerAcquire(received);
        resource.reset(received);
    }
};

TEST_F(HttpDownloaderTest, DoneSignalIsFoundByItsSignature)
{
    const QMetaObject &meta = HttpDownloader::staticMetaObject;
    // methodOffset skips the inherited methods, so this is the second method that HttpDownloader
    // itself declares to moc. Declaring another signal ahead of it shifts the index and fails the
    // test.
    const QMetaMethod done = meta.method(meta.methodOffset() + 1);
    EXPECT_EQ(done.methodType(), QMetaMethod::Signal);
    EXPECT_EQ(done.methodSignature().toStdString(), "downloadDone_signal(vek::DownloadResource*)");

    server.setHandler([](const Request &) { return ok("payload"); });
    startDownloader(server.url().toString());
    SignatureReceiver receiver;
    // This form of connect compares signatures as text when it runs, so the argument type has to
    // be written with its namespace. A mismatch still compiles, and shows only in the false
    // returned here.
    ASSERT_TRUE(QObject::connect(downloader.get(), SIGNAL(downloadDone_signal(vek::DownloadResource *)), &receiver,
        SLOT(fileReceived_slot(vek::DownloadResource *))));
    ASSERT_TRUE(downloader->downloadAsync(QUrl("file"), openBuffer()));
    ASSERT_TRUE(vek::test::waitUntil([&receiver] { return receiver.resource != nullptr; }));
    EXPECT_FALSE(receiver.resource->failed);
    EXPECT_EQ(static_cast<QBuffer *>(receiver.resource->device.get())->data(), "payload");
}

TEST_F(HttpDownloaderTest, RequestsBeforeStartOrAfterStopAreRefused)
{
    // Built by hand rather than with startDownloader, because the first two requests must come
    // before start.
    downloader = std::make_unique<HttpDownloader>(server.url().toString());
    QBuffer target;
    target.open(QIODevice::ReadWrite);
    EXPECT_FALSE(downloader->download(server.url("/a"), &target));
    // The target lives on the stack, so a refused request must leave the device with the caller.
    // Taking ownership of it would end in deleting a local object.
    EXPECT_FALSE(downloader->downloadAsync(server.url("/a"), &target));
    downloader->start();
    downloader->stopAndWait();
    EXPECT_FALSE(downloader->download(server.url("/a"), &target));
    EXPECT_FALSE(downloader->downloadAsync(server.url("/a"), &target));
    EXPECT_EQ(server.requestCount(), 0);
}

struct RedirectRow
{
    const char *name;
    int redirects; // offered by the server before the resource
    bool succeeds;
};

TEST_F(HttpDownloaderTest, RedirectChainIsFollowedUpToTheLimit)
{
    const RedirectRow rows[] = {
        { "four redirects are followed", 4, true },
        { "a fifth redirect ends the download failed", 5, false },
    };
    for (const RedirectRow &row : rows) {
        SCOPED_TRACE(row.name);
        HttpTestServer chain;
        chain.setHandler([&row](const Request &request) {
            // The handler keeps no state of its own: the number in the path says how far the chain
            // has come. With redirects = 4, /hop/0 to /hop/3 each point one further and /hop/4
            // answers "resource".
            const int hop = request.target.mid(QByteArray("/hop/").size()).toInt();
            if (hop < row.redirects) {
                // Even hops answer 302 and odd ones 301, so both kinds are followed in one chain.
                // The body "moved" would show up in the target if a redirect's page were kept.
                Response response = Response::redirect("/hop/" + QByteArray::number(hop + 1), hop % 2 ? 301 : 302);
                response.body = "moved";
                return response;
            }
            return ok("resource");
        });
        chain.start();
        startDownloader(chain.url().toString());
        recorder->clear();

        // The resource returned below owns this buffer, so target may be read only as long as the
        // resource lives.
        QBuffer *target = openBuffer();
        const auto resource = downloadAsync(chain.url("/hop/0"), target);
        ASSERT_TRUE(resource);
        // Both rows take five requests, /hop/0 to /hop/4. In the second row the fifth reply points
        // to /hop/5, which must not be asked for.
        EXPECT_EQ(chain.requestCount(), 5);
        EXPECT_EQ(resource->failed, !row.succeeds);
        if (row.succeeds) {
            EXPECT_EQ(target->data(), "resource");
            EXPECT_EQ(resource->url, chain.url("/hop/4"));
            EXPECT_EQ(resource->httpStatus.toInt(), 200);
        } else {
            EXPECT_EQ(resource->errorText, "Too many redirects");
            EXPECT_EQ(target->data(), QByteArray());
            EXPECT_EQ(resource->httpStatus.toInt(), 302); // the fifth redirect reply, from /hop/4
        }
        // The fifth redirect is logged as well, although it is not followed. Record 556 appears
        // once in either row, so it tells that four redirects have been followed and not that the
        // download failed.
        EXPECT_EQ(logged(555).size(), row.redirects);
        const auto limit = logged(556);
        ASSERT_EQ(limit.size(), 1);
        EXPECT_EQ(RecordingOutput::field(*limit.at(0), "count"), "4");
        // chain is local to this pass of the loop, so the downloader has to end before it does.
        downloader.reset();
    }
}

// Adds a TLS server with certificates made for the test. Trust is controlled through Qt's default
// TLS configuration, which the whole process shares, so it is saved before a test and put back
// after it.
class HttpsDownloaderTest : public HttpDownloaderTest
{
protected:
    void SetUp() override
    {
        HttpDownloaderTest::SetUp();
        certificates = vek::test::TestCertificates::make(tmp.path());
        tlsServer = std::make_unique<HttpTestServer>(certificates);
        tlsServer->start();
        savedConfiguration = QSslConfiguration::defaultConfiguration();
    }
    void TearDown() override
    {
        // The downloader ends first, so that it is no longer running when the shared configuration
        // changes back.
        downloader.reset();
        QSslConfiguration::setDefaultConfiguration(savedConfiguration);
    }

    void trustTestCa()
    {
        // Starts from the saved configuration, not from the current default, so calling it again
        // does not pile up certificates. Both tests call it before they start a downloader.
        QSslConfiguration configuration = savedConfiguration;
        configuration.addCaCertificate(certificates.ca);
        QSslConfiguration::setDefaultConfiguration(configuration);
    }

    vek::test::TestCertificates certificates;
    std::unique_ptr<HttpTestServer> tlsServer;
    QSslConfiguration savedConfiguration;
};

TEST_F(HttpsDownloaderTest, ServerCertificateMustBeTrusted)
{
    tlsServer->setHandler([](const Request &) { return ok("secret"); });
    // Each pass sets the default configuration itself and starts a new downloader, so the trust of
    // the first pass does not carry over into the second.
    for (const bool trusted : { true, false }) {
        SCOPED_TRACE(trusted ? "trusted" : "untrusted");
        if (trusted)
            trustTestCa();
        else
            QSslConfiguration::setDefaultConfiguration(savedConfiguration);
        startDownloader(tlsServer->url().toString());
        recorder->clear();

        QBuffer target;
        target.open(QIODevice::ReadWrite);
        EXPECT_EQ(downloader->download(QUrl("file"), &target), trusted);
        EXPECT_EQ(target.data(), trusted ? QByteArray("secret") : QByteArray());
        EXPECT_EQ(logged(486).isEmpty(), trusted);
        if (!trusted) {
            EXPECT_FALSE(logged(497).isEmpty());
            const auto chain = logged(1221);
            ASSERT_FALSE(chain.isEmpty());
            // The field holds Qt's printed form of a list with one name, hence the QList around
            // the address.
            EXPECT_EQ(RecordingOutput::field(*chain.at(0), "subjectCommonName"), "QList(\"127.0.0.1\")");
            EXPECT_EQ(RecordingOutput::field(*chain.at(0), "digest"),
                QString::fromLatin1(certificates.cert.digest(QCryptographicHash::Md5).toHex()));
        }
        downloader.reset();
    }
    // The one request is that of the trusted pass. With an untrusted certificate the handshake
    // fails before any request is sent.
    EXPECT_EQ(tlsServer->requestCount(), 1);
}

struct RefusedRedirectRow
{
    const char *name;
    bool fromHttps;
    QByteArray location; // empty: the plain server
};

TEST_F(HttpsDownloaderTest, RedirectThatLowersSecurityIsRefused)
{
    trustTestCa();
    server.setHandler([](const Request &) { return ok("plain"); });
    const RefusedRedirectRow rows[] = {
        { "https to http", true, QByteArray() },
        { "http to a local file", false, QUrl::fromLocalFile(tmp.writeFile("local", "local secret")).toEncoded() },
    };
    for (const RefusedRedirectRow &row : rows) {
        SCOPED_TRACE(row.name);
        const QByteArray location = row.location.isEmpty() ? server.url("/plain").toEncoded() : row.location;
        HttpTestServer &origin = row.fromHttps ? *tlsServer : server;
        // In the second row origin is the plain server itself, so this replaces the handler that
        // answers "plain". In the first row that handler stays, and a followed redirect would
        // reach it and be counted below.
        origin.setHandler([location](const Request &) {
            Response response = Response::redirect(location);
            response.body = "redirect page";
            return response;
        });
        startDownloader(origin.url().toString());
        recorder->clear();

        QBuffer *target = openBuffer();
        const auto resource = downloadAsync(origin.url("/start"), target);
        ASSERT_TRUE(resource);
        EXPECT_TRUE(resource->failed);
        EXPECT_EQ(resource->errorText, "Insecure redirect");
        // Neither the redirect page nor what it points to may be found in the target.
        EXPECT_EQ(target->data(), QByteArray());
        EXPECT_EQ(logged(557).size(), 1);
        downloader.reset();
    }
    EXPECT_EQ(server.requestCount(), 1); // only the start of the second row
}

TEST_F(HttpDownloaderTest, CredentialsDoNotFollowARedirectToAnotherOrigin)
{
    HttpTestServer other;
    other.setHandler([](const Request &) { return ok("elsewhere"); });
    other.start();
    // /same leads back to this server and /other to the second one, so the two downloads differ
    // only in the origin they are sent on to.
    server.setHandler([&other, this](const Request &request) {
        if (request.target == "/same")
            return Response::redirect(server.url("/final").toEncoded());
        if (request.target == "/other")
            return Response::redirect(other.url("/final").toEncoded());
        return ok("here");
    });
    startDownloader(server.url().toString());

    DownloadOptions options;
    // One name is written in lower case on purpose of the check: header names match without regard
    // to case, and this one must be held back like the others. X-Request-Id is no credential and
    // has to survive the change of origin.
    options.rawHeaders = { { "Authorization", "Bearer t0ken" }, { "proxy-authorization", "Basic cHJveHk=" },
        { "Cookie", "session=1" }, { "X-Request-Id", "42" } };
    for (const char *path : { "/same", "/other" }) {
        SCOPED_TRACE(path);
        QBuffer target;
        target.open(QIODevice::ReadWrite);
        ASSERT_TRUE(downloader->download(server.url(QString::fromLatin1(path)), &target, options));
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3); // /same, /final, /other
    const Request sameOrigin = requests.at(1);
    ASSERT_EQ(sameOrigin.target, "/final");
    // The test server lists header names in lower case, so the lookups use that form whatever the
    // request was given.
    EXPECT_EQ(sameOrigin.headers.value("authorization"), "Bearer t0ken");
    EXPECT_EQ(sameOrigin.headers.value("cookie"), "session=1");

    ASSERT_EQ(other.requestCount(), 1);
    const Request otherOrigin = other.requests().at(0);
    EXPECT_FALSE(otherOrigin.headers.contains("authorization"));
    EXPECT_FALSE(otherOrigin.headers.contains("proxy-authorization"));
    EXPECT_FALSE(otherOrigin.headers.contains("cookie"));
    EXPECT_EQ(otherOrigin.headers.value("x-request-id"), "42");
}

TEST_F(HttpDownloaderTest, StallIsRestartedThenFails)
{
    server.setHandler([](const Request &) { return stalling(); });
    startDownloader(server.url().toString());

    bool stalled = false;
    DownloadOptions options;
    options.stallTimeout = 300;
    options.maxRetries = 2;
    // The downloader writes through this pointer, so stalled has to outlive the request.
    options.stalled = &stalled;
    QBuffer *target = openBuffer();
    const auto resource = downloadAsync(QUrl("slow"), target, options);
    ASSERT_TRUE(resource);
    EXPECT_TRUE(resource->failed);
    EXPECT_EQ(resource->errorText, "Request timed out");
    EXPECT_TRUE(stalled);
    // One first attempt and maxRetries = 2 restarts. Record 601 comes once for each stalled
    // attempt, the last included, and 602 once when no restart is left. Record 1994, the length
    // mismatch, must not appear even though 100 of 1000 bytes arrived.
    EXPECT_EQ(server.requestCount(), 3);
    EXPECT_EQ(logged(601).size(), 3);
    EXPECT_EQ(logged(602).size(), 1);
    EXPECT_TRUE(logged(1994).isEmpty());
}

// A server that keeps sending, however slowly, never stalls, and one that stalls is restarted: the request's
// time limit, which its restarts share, ends both.
TEST_F(HttpDownloaderTest, TimeLimitEndsTheWholeRequest)
{
    // 64 pieces of 1 KiB at 50 ms each take about 3200 ms, so a limit of 300 ms falls after the
    // first few pieces.
    Response dripping = ok(QByteArray(64 * 1024, 'd')); // about 3 s
    dripping.dripBytes = 1024;
    dripping.dripIntervalMs = 50;
    const struct
    {
        const char *name;
        Response response;
        qint32 stallTimeout;
    } rows[] = {
        { "a body that keeps coming", dripping, -1 },
        // Without the shared limit, 20 restarts of 100 ms each.
        { "stalls restarted past the limit", stalling(), 100 },
    };
    startDownloader(server.url().toString());
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        server.setHandler([&row](const Request &) { return row.response; });
        recorder->clear();
        DownloadOptions options;
        // With stalls of 100 ms, about three attempts fit into the 300 ms, far fewer than the 20
        // restarts allowed below. It is therefore the limit that ends the request, and not the
        // retries running out.
        options.timeLimit = 300;
        options.stallTimeout = row.stallTimeout;
        options.maxRetries = 20;
        const auto resource = downloadAsync(QUrl("slow"), openBuffer(), options);
        ASSERT_TRUE(resource);
        EXPECT_TRUE(resource->failed);
        EXPECT_EQ(resource->errorText, "Request timed out");
        const auto warning = logged(5460);
        ASSERT_EQ(warning.size(), 1);
        EXPECT_EQ(RecordingOutput::field(*warning.at(0), "timeLimit"), "300");
        // Record 602 would mean that the restarts were used up.
        EXPECT_TRUE(logged(602).isEmpty());
    }
}

TEST_F(HttpDownloaderTest, RestartSendsTheWholeBodyAgainAndStartsTheTargetAfresh)
{
    std::atomic<int> attempt { 0 };
    // The first request stalls after 200 bytes and the next one gets "fresh". As 200 is more than
    // 5, bytes kept from the first attempt would be seen in the target.
    server.setHandler(
        [&attempt](const Request &) { return attempt++ == 0 ? stalling(QByteArray(200, 'x')) : ok("fresh"); });
    startDownloader(server.url().toString());

    // A file, unlike a buffer, is read by the network manager from where it stands.
    QFile body(tmp.writeFile("body", "form=data"));
    ASSERT_TRUE(body.open(QIODevice::ReadOnly));
    // Starts out true, so the check below passes only if the downloader itself sets it to false
    // for a request that succeeds in the end.
    bool stalled = true;
    DownloadOptions options;
    options.verb = "POST";
    options.body = &body;
    options.stallTimeout = 1000;
    options.stalled = &stalled;
    QFile target(tmp.filePath("restarted"));
    ASSERT_TRUE(target.open(QIODevice::ReadWrite));
    ASSERT_TRUE(downloader->download(QUrl("form"), &target, options));
    target.close();
    EXPECT_EQ(tmp.readFile("restarted"), "fresh");
    EXPECT_FALSE(stalled);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2);
    // Both attempts must carry the whole body. Without going back to its start, the restart would
    // read the file from its end and send nothing.
    for (const Request &request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.body, "form=data");
    }
}

TEST_F(HttpDownloaderTest, LengthMismatchIsRestartedThenFailsWithInvalidSize)
{
    // Unlike stalling(), this reply does not hang: it ends after 900 of the 1000 bytes announced,
    // so the shortfall is found by comparing lengths and not by a timeout.
    server.setHandler([](const Request &) {
        Response response = ok(QByteArray(900, 'b'));
        response.contentLength = 1000;
        return response;
    });
    startDownloader(server.url().toString());

    QBuffer *target = openBuffer();
    const auto resource = downloadAsync(QUrl("short"), target);
    ASSERT_TRUE(resource);
    EXPECT_TRUE(resource->failed);
    EXPECT_EQ(resource->errorText, "Invalid size");
    // No maxRetries is given, so the default applies: one attempt and three restarts. Here 601 is
    // logged once for each restart, and the last attempt logs the mismatch 1994 instead.
    EXPECT_EQ(server.requestCount(), 4);
    EXPECT_EQ(logged(601).size(), 3);
    const auto mismatch = logged(1994);
    ASSERT_EQ(mismatch.size(), 1);
    EXPECT_EQ(RecordingOutput::field(*mismatch.at(0), "expected"), "1000");
    EXPECT_EQ(RecordingOutput::field(*mismatch.at(0), "actual"), "900");
}

// errorKey is the name of the QNetworkReply::NetworkError value that Qt assigns to the status.
struct ErrorStatusRow
{
    const char *name;
    int status;
    const char *errorKey;
};

TEST_F(HttpDownloaderTest, ErrorStatusIsAFailureAndItsPageIsNotKept)
{
    const ErrorStatusRow rows[] = {
        { "not found", 404, "ContentNotFoundError" },
        { "server error", 500, "InternalServerError" },
    };
    startDownloader(server.url().toString());
    for (const ErrorStatusRow &row : rows) {
        SCOPED_TRACE(row.name);
        server.setHandler([&row](const Request &) {
            Response response = ok("<html>error page</html>");
            response.status = row.status;
            return response;
        });

        // The same failure is checked twice, first with the synchronous call and a file, then with
        // the asynchronous call and a buffer. In both the error page must be gone from the target.
        QFile file(tmp.filePath(row.name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_FALSE(downloader->download(QUrl("missing"), &file));
        file.close();
        EXPECT_EQ(tmp.readFile(row.name), QByteArray());

        QBuffer *target = openBuffer();
        const auto resource = downloadAsync(QUrl("missing"), target);
        ASSERT_TRUE(resource);
        EXPECT_TRUE(resource->failed);
        EXPECT_EQ(resource->errorText, row.errorKey);
        EXPECT_EQ(resource->httpStatus.toInt(), row.status);
        EXPECT_EQ(target->data(), QByteArray());
    }
}

TEST_F(HttpDownloaderTest, RecordsOfAFailedDownloadCarryNoUserInformation)
{
    server.setHandler([](const Request &request) {
        if (request.target == "/dl/moved")
            return Response::redirect("/missing");
        Response response = ok("not here");
        response.status = 404;
        return response;
    });
    QUrl base = server.url("/dl");
    base.setUserInfo(QStringLiteral("updater:s3cret"));
    // QUrl::toString keeps the user name and password, so the downloader does get them. The
    // relative URL below is resolved against this base and so carries them too.
    startDownloader(base.toString());
    recorder->clear();

    QBuffer target;
    target.open(QIODevice::ReadWrite);
    EXPECT_FALSE(downloader->download(QUrl("moved"), &target));

    // The expected addresses are built from server.url, which was never given the user
    // information.
    const QString missing = server.url("/missing").toString();
    const auto redirect = logged(555);
    ASSERT_EQ(redirect.size(), 1);
    EXPECT_EQ(RecordingOutput::field(*redirect.at(0), "from"), server.url("/dl/moved").toString());
    EXPECT_EQ(RecordingOutput::field(*redirect.at(0), "to"), missing);
    const auto failure = logged(485);
    ASSERT_EQ(failure.size(), 1);
    EXPECT_EQ(RecordingOutput::field(*failure.at(0), "url"), missing);
    EXPECT_EQ(logged(331).size(), 2);
    // Goes through all the records caught since the clear, not just the ones checked above, and
    // looks at the message text as well as the fields.
    for (const auto &record : recorder->records()) {
        const QString text = RecordingOutput::fieldsText(*record) + record->message;
        EXPECT_FALSE(text.contains("s3cret") || text.contains("updater")) << text.toStdString();
    }
}

TEST_F(HttpDownloaderTest, FullDeviceEndsTheDownloadAsFailed)
{
    server.setHandler([](const Request &) { return ok(QByteArray(4096, 'x')); });
    startDownloader(server.url().toString());
    // Unbuffered, so that the device's refusal reaches the writer at once.
    auto *full = new QFile(QStringLiteral("/dev/full"));
    ASSERT_TRUE(full->open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    const auto resource = downloadAsync(QUrl("file"), full);
    ASSERT_TRUE(resource);
    EXPECT_TRUE(resource->failed);
    EXPECT_EQ(resource->errorText, QStringLiteral("No space left on device"));
    ASSERT_TRUE(recorder->settle());
    const auto warning = recorder->find(558);
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->level, Log::Warning);
    EXPECT_EQ(RecordingOutput::field(*warning, "error"), QStringLiteral("No space left on device"));
}

struct MaxSizeRow
{
    const char *name;
    qint64 bodySize;
    bool chunked; // in chunks of 64 KiB, no announced length to go by
    bool succeeds;
};

// A body past the bound fails as it passes it: the rest is not read, and nothing of it stays.
TEST_F(HttpDownloaderTest, BodyPastTheMaximumSizeFailsAndItsFileGoes)
{
    const qint64 maxSize = 1024 * 1024;
    // Far more than loopback's socket buffers (a few MiB, at most 36 MiB) take from a sender while the
    // reader reads nothing.
    const qint64 huge = 96 * 1024 * 1024;
    const MaxSizeRow rows[] = {
        { "exactly the maximum", maxSize, false, true },
        { "announced length past the maximum", huge, false, false },
        { "chunked body past the maximum", huge, true, false },
    };
    startDownloader(server.url().toString());
    for (const MaxSizeRow &row : rows) {
        SCOPED_TRACE(row.name);
        server.setHandler([&row](const Request &) {
            Response response = ok(QByteArray(row.bodySize, 'z'));
            if (row.chunked) {
                response.chunked = true;
                response.dripBytes = 64 * 1024;
            }
            return response;
        });
        recorder->clear();
        // bytesSent keeps counting from row to row, so each row measures from its own start.
        const qint64 sentBefore = server.bytesSent();
        const QString path = tmp.filePath(row.name);
        auto *file = new QFile(path);
        ASSERT_TRUE(file->open(QIODevice::WriteOnly));
        DownloadOptions options;
        options.maxSize = maxSize;
        const auto resource = downloadAsync(QUrl("body"), file, options);
        ASSERT_TRUE(resource);
        // Deleting the device closes the file, so bytes that QFile still buffered are written
        // before the size is read.
        resource->device.reset();

        EXPECT_EQ(resource->failed, !row.succeeds) << resource->errorText.toStdString();
        if (row.succeeds) {
            EXPECT_EQ(QFileInfo(path).size(), maxSize);
            EXPECT_TRUE(logged(5243).isEmpty());
            continue;
        }
        EXPECT_EQ(resource->errorText, "Maximum size exceeded");
        EXPECT_FALSE(QFile::exists(path));
        // Half of huge is 48 MiB. That is above the 36 MiB that the socket buffers may swallow and
        // well below the 96 MiB of the body, so staying under it shows that the downloader stopped
        // reading.
        EXPECT_LT(server.bytesSent() - sentBefore, huge / 2);
        const auto warning = logged(5243);
        ASSERT_EQ(warning.size(), 1);
        EXPECT_EQ(RecordingOutput::field(*warning.at(0), "maxSize"), QString::number(maxSize));
        // Cancelled by the downloader: not restarted as a short transfer.
        EXPECT_TRUE(logged(601).isEmpty());
    }
    // Three rows with one request each, so neither failure was tried again.
    EXPECT_EQ(server.requestCount(), 3);
}

// A target whose first write waits until the test lets it go.
class HeldTarget : public QIODevice
{
public:
    HeldTarget() { open(QIODevice::WriteOnly | QIODevice::Unbuffered); }

    // Set by the first write and not reset, so it stays true after release as well.
    bool isHeld() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_held;
    }
    // m_released stays set, so later writes pass without waiting, and so does a first write that
    // comes after this call.
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_wake.notify_all();
    }
    qint64 received() const { return m_received.load(); }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    // Blocks the writing thread until release is called. The wait gives up the mutex meanwhile,
    // which lets isHeld and release be called from the test's thread, and the condition on
    // m_released keeps a spurious wakeup from letting the write through.
    qint64 writeData(const char *, qint64 size) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_held = true;
        m_wake.wait(lock, [this] { return m_released; });
        m_received += size;
        return size;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_held = false;
    bool m_released = false;
    std::atomic<qint64> m_received { 0 };
};

// A target that takes nothing for a while holds the transfer back: the body is not gathered in memory
// meanwhile, and it arrives whole once the target takes it.
TEST_F(HttpDownloaderTest, SlowTargetHoldsTheTransferBack)
{
    const qint64 bodySize = 32 * 1024 * 1024;
    server.setHandler([bodySize](const Request &) { return ok(QByteArray(bodySize, 'b')); });
    startDownloader(server.url().toString());
    auto *target = new HeldTarget;
    std::unique_ptr<DownloadResource> resource;
    QObject receiver;
    onDone(&receiver, [&resource](DownloadResource *done) { resource.reset(done); });
    ASSERT_TRUE(downloader->downloadAsync(QUrl("large"), target));
    ASSERT_TRUE(vek::test::waitUntil([target] { return target->isHeld(); }));

    // Loopback's socket buffers take a few MiB; without a bound on what the reply holds, the whole body
    // would be read while the target is held.
    EXPECT_FALSE(vek::test::waitUntil([&] { return server.bytesSent() >= bodySize; }, 2000));
    target->release();
    ASSERT_TRUE(vek::test::waitUntil([&resource] { return resource != nullptr; }, 60000));
    EXPECT_FALSE(resource->failed) << resource->errorText.toStdString();
    // The resource still owns the target here, so the pointer may be used. Each byte of the body
    // must have been taken, although the transfer was held up.
    EXPECT_EQ(target->received(), bodySize);
}

struct TruncationRow
{
    const char *name;
    QByteArray earlierContent; // in the file before the download
    bool longRedirectBody; // the first reply is a redirect with a long body
};

TEST_F(HttpDownloaderTest, LongerEarlierContentDoesNotSurviveInTheTarget)
{
    server.setHandler([](const Request &request) {
        // The redirect page has 5000 bytes and the resource behind it 5, so a page written to the
        // target and not cut off would leave a long tail.
        if (request.target == "/moved") {
            Response response = Response::redirect("/short");
            response.body = QByteArray(5000, 'r');
            return response;
        }
        return ok("short");
    });
    startDownloader(server.url().toString());
    const TruncationRow rows[] = {
        { "existing longer file", QByteArray(10000, 'o'), false },
        { "longer redirect page", QByteArray(), true },
    };
    for (const TruncationRow &row : rows) {
        SCOPED_TRACE(row.name);
        const QString path = tmp.writeFile(row.name, row.earlierContent);
        QFile target(path);
        ASSERT_TRUE(target.open(QIODevice::ReadWrite)); // no truncation by the caller
        // The target opens with 10000 old bytes in the first row and empty in the second.
        // Overwriting alone would leave 9995 of the old bytes behind "short", so the file has to
        // be cut to the new length.
        ASSERT_TRUE(downloader->download(QUrl(row.longRedirectBody ? "moved" : "short"), &target));
        target.close();
        EXPECT_EQ(tmp.readFile(row.name), "short");
    }
}

TEST_F(HttpDownloaderTest, DownloadedSizeIsReportedForTheFileBeingWritten)
{
    server.setHandler([](const Request &) { return stalling(); });
    startDownloader(server.url().toString());
    const QString path = tmp.filePath("partial");
    auto *file = new QFile(path);
    ASSERT_TRUE(file->open(QIODevice::WriteOnly));
    std::unique_ptr<DownloadResource> resource;
    QObject receiver;
    onDone(&receiver, [&resource](DownloadResource *done) { resource.reset(done); });
    ASSERT_TRUE(downloader->downloadAsync(QUrl("slow"), file));

    // The handler sends 100 bytes and then nothing, so the size settles at 100. It is read
    // straight after the emit, through a pointer to a local, which works only if the signal is
    // answered before emit returns. The extra "/./" shows that the file is recognised even when
    // its path is spelled differently.
    ASSERT_TRUE(vek::test::waitUntil([&] {
        qint64 size = -1;
        emit downloader->getDownloadedSize_signal(tmp.path() + "/./partial", &size);
        return size == 100;
    }));
    // For a file that is not being written the variable is left as it was, which a start value of
    // -7 makes visible.
    qint64 unknown = -7;
    emit downloader->getDownloadedSize_signal(tmp.filePath("other"), &unknown);
    EXPECT_EQ(unknown, -7);
    // Ends the stalled transfer, and its resource must still be delivered as failed.
    downloader->stopAndWait();
    ASSERT_TRUE(vek::test::waitUntil([&resource] { return resource != nullptr; }));
    EXPECT_TRUE(resource->failed);
}

TEST_F(HttpDownloaderTest, DownloadedSizeIsZeroAtOnceWhenNoThreadServesIt)
{
    downloader = std::make_unique<HttpDownloader>(server.url().toString());
    const QString path = tmp.filePath("partial");
    // The start value of -7 tells an answer of 0 from no answer at all. The emit runs under a
    // deadline, so waiting for a thread that is not there is reported as a failure and does not
    // hang the test.
    auto sizeNow = [&] {
        qint64 size = -7;
        vek::test::runWithDeadline("getDownloadedSize_signal",
            [&size, d = downloader.get(), path] { emit d->getDownloadedSize_signal(path, &size); });
        return size;
    };
    EXPECT_EQ(sizeNow(), 0) << "never started";
    downloader->start();
    // start may return before the thread runs, and until then the answer could still be 0.
    ASSERT_TRUE(vek::test::waitUntil([&] { return downloader->isRunning(); }));
    EXPECT_EQ(sizeNow(), -7) << "running, nothing written to that file";
    downloader->stopAndWait();
    EXPECT_EQ(sizeNow(), 0) << "stopped";
}

TEST_F(HttpDownloaderTest, StoppingEndsQueuedAndRunningRequestsWithAFailure)
{
    server.setHandler([](const Request &) { return stalling(); });
    startDownloader(server.url().toString());

    // Stays at -1 until the call returns, so 0 means that download came back with a failure.
    std::atomic<int> synchronousResult { -1 };
    std::thread waiter([this, &synchronousResult] {
        QBuffer target;
        target.open(QIODevice::ReadWrite);
        synchronousResult = downloader->download(QUrl("sync"), &target) ? 1 : 0;
    });
    // Makes sure that the synchronous request has reached the server before the stop, so that it
    // is a running one.
    ASSERT_TRUE(vek::test::waitUntil([this] { return server.requestCount() == 1; }));

    QList<DownloadResource *> delivered;
    QObject receiver;
    collectDelivered(&receiver, &delivered);
    constexpr int AsyncRequests = 20;
    for (int i = 0; i < AsyncRequests; ++i)
        ASSERT_TRUE(downloader->downloadAsync(QUrl("async"), openBuffer()));
    downloader->stopAndWait();
    // The waiter returns only when its download does, so a stop that forgot this caller would hang
    // here.
    waiter.join();

    EXPECT_EQ(synchronousResult, 0);
    // The results are handed over through the events of the test's thread, so they may still be
    // waiting there after stopAndWait has returned.
    ASSERT_TRUE(vek::test::waitUntil([&delivered] { return delivered.size() == AsyncRequests; }));
    for (DownloadResource *resource : std::as_const(delivered)) {
        EXPECT_TRUE(resource->failed);
        delete resource;
    }
}

// Many replies at once, their bodies arriving interleaved: each lands in its own request's target.
TEST_F(HttpDownloaderTest, RequestsInFlightTogetherEachGetTheirOwnBody)
{
    // The body is the last path segment 300 times over: 600 bytes for f7 and 900 for f12. At 500
    // bytes a piece each takes two pieces, which leaves room for other replies in between.
    server.setHandler([](const Request &request) {
        Response response = ok(request.target.mid(request.target.lastIndexOf('/') + 1).repeated(300));
        response.dripBytes = 500;
        response.dripIntervalMs = 2;
        return response;
    });
    startDownloader(server.url().toString());

    QList<DownloadResource *> delivered;
    QObject receiver;
    collectDelivered(&receiver, &delivered);
    constexpr int Requests = 40;
    for (int i = 0; i < Requests; ++i)
        ASSERT_TRUE(downloader->downloadAsync(QUrl(QStringLiteral("f%1").arg(i)), openBuffer()));
    ASSERT_TRUE(vek::test::waitUntil([&delivered] { return delivered.size() == Requests; }, 60000));

    // Collects the distinct names, because 40 deliveries alone could hide one request delivered
    // twice and another one lost.
    QSet<QString> paths;
    for (DownloadResource *resource : std::as_const(delivered)) {
        const QByteArray path = resource->url.fileName().toUtf8();
        paths.insert(QString::fromUtf8(path));
        EXPECT_FALSE(resource->failed) << path.constData();
        // The cast holds because each request was given a buffer from openBuffer.
        EXPECT_TRUE(static_cast<QBuffer *>(resource->device.get())->data() == path.repeated(300)) << path.constData();
        EXPECT_EQ(resource->writtenBytes, path.size() * 300);
        delete resource;
    }
    EXPECT_EQ(paths.size(), Requests);
}

TEST(FreeSpaceTest, ComparesWithTheFreeSpaceOfTheVolume)
{
    vek::test::TempDir tmp;
    EXPECT_TRUE(vek::hasFreeSpace(0, tmp.path()));
    // No volume has 2^64 - 1 bytes free, so the answer does not depend on the machine.
    EXPECT_FALSE(vek::hasFreeSpace(std::numeric_limits<quint64>::max(), tmp.path()));
    try {
        // A path whose volume cannot be queried raises an exception and is not reported as a lack
        // of space. FAIL is reached only if the call returns.
        vek::hasFreeSpace(1, tmp.filePath("missing/dir"));
        FAIL() << "no exception";
    } catch (const vek::Exception &e) {
        EXPECT_EQ(e.message(), "Can't query free disk space");
    }
    EXPECT_EQ(vek::osName(), "Linux");
}

} // namespace

#include "httpdownloader_test.moc"
