// Deliveries per second of result callbacks: 64 deliveries of a 2 KB JSON result handed in at once to the
// sender, against a bare QNetworkAccessManager on one thread posting the same body and headers, both to the
// same nginx ("return 200;") over loopback HTTP and HTTPS, in alternating rounds.
//   webhook_bench   rounds from VEK_BENCH_WEBHOOK_ROUNDS (default 5)
#include "benchnginx.h"
#include "core/scan/webhookresponser.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

// Both benchmarks end an iteration when this many completions are counted, and record() divides it
// by the time, so the rates of the two stay comparable only while they share it.
constexpr int Batch = 64;

// State that main fills before the run and both benchmarks read. nginx is declared after dir, so
// it is destroyed first, while the folder it was started in still exists.
struct Setup
{
    QTemporaryDir dir;
    vek::test::TestCertificates certificates;
    vek::bench::BenchNginx nginx;
    // The position in this list is the benchmark argument: 0 selects plain HTTP, 1 selects TLS.
    QList<vek::bench::NginxServer> servers; // plain, TLS
    QByteArray body;
    // The keys join name and scheme, as in "WebhookResponser/https". main looks them up by the
    // same spelling, and a key that differs would only yield an empty list.
    std::map<std::string, std::vector<double>> rates; // deliveries per second per round
};

Setup *g_setup = nullptr;

// The opening text leaves three objects open, which the last line closes. The size is tested
// before each entry is added, so the body ends slightly above 2000 bytes: the loop stops after
// engine19, at 2042 bytes with the three braces.
QByteArray resultBody()
{
    QByteArray body = R"({"data_id":"7f9c0e2a","scan_results":{"scan_all_result_i":0,"total_avs":8,"scan_details":{)";
    for (int i = 0; body.size() < 2000; ++i)
        body += QByteArray(i ? "," : "") + R"("engine)" + QByteArray::number(i)
            + R"(":{"scan_result_i":0,"threat_found":"","def_time":"2026-12-14T00:00:00Z","scan_time":12})";
    return body + "}}}";
}

QUrl target(int state)
{
    return g_setup->servers.at(state).url(QStringLiteral("/hook"));
}

// Turns the time of one batch into a rate: 64 deliveries in 8,000,000 ns are 64 / 0.008 s = 8000
// per second. The benchmarks are registered with manual time, so the library knows only the
// seconds given here.
void record(benchmark::State &state, const std::string &name, qint64 nanoseconds)
{
    const double rate = Batch / (double(nanoseconds) / 1e9);
    state.SetIterationTime(double(nanoseconds) / 1e9);
    // Each iteration overwrites the counter, so the table shows the last one; the medians come
    // from the rates, which keep every iteration.
    state.counters["deliveries_per_s"] = rate;
    g_setup->rates[name + (state.range(0) ? "/https" : "/http")].push_back(rate);
}

// This thread blocks on the condition variable without running an event loop, so the status
// callbacks have to arrive on another thread; the mutex guards the counts for that reason.
void BM_WebhookResponser(benchmark::State &state)
{
    vek::core::WebhookResponser sender;
    sender.start();
    std::mutex mutex;
    std::condition_variable ended;
    int done = 0;
    int failed = 0;
    for (auto _ : state) {
        // The batch is built before the timer starts, so that allocating the infos and copying the
        // strings does not count as delivery time.
        QList<vek::core::webhook_info_ptr> infos;
        for (int i = 0; i < Batch; ++i) {
            auto info = QSharedPointer<vek::core::WebhookResponseInfo>::create();
            info->url = target(int(state.range(0))).toString();
            info->body = g_setup->body;
            info->retryCallback = [](int) {};
            info->statusCallback = [&](int status) {
                std::lock_guard lock(mutex);
                ++done;
                failed += status != 200;
                ended.notify_one();
            };
            infos.append(info);
        }
        // Reset before the first hand-in of the new batch; the wait of the former iteration has
        // already seen all 64 of its callbacks.
        done = 0;
        QElapsedTimer timer;
        timer.start();
        for (const auto &info : std::as_const(infos))
            emit sender.newRequest_signal(info);
        {
            std::unique_lock lock(mutex);
            // The predicate is tested before sleeping, so callbacks that came in during the
            // hand-in loop are not missed.
            ended.wait(lock, [&] { return done == Batch; });
        }
        record(state, "WebhookResponser", timer.nsecsElapsed());
    }
    // The callbacks hold references to the locals above, so the sender is stopped before they go
    // out of scope and before failed is read without the lock.
    sender.stopAndWait();
    if (failed)
        state.SkipWithError("a delivery failed");
}

// Everything runs on this thread: the posts are started in a loop and their completions are
// handled in a local event loop. The manager is kept across iterations, as the sender is in the
// other benchmark.
void BM_QNetworkAccessManager(benchmark::State &state)
{
    QNetworkAccessManager manager;
    int failed = 0;
    for (auto _ : state) {
        QNetworkRequest request(target(int(state.range(0))));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        request.setRawHeader("User-Agent", "Halvorn Sentavia Core");
        request.setRawHeader("Accept-Charset", "ISO-8859-1,utf-8;q=0.7,*;q=0.7");
        request.setRawHeader("Accept-Language", "en-us,en;q=0.5");
        // Asks the server to close the connection after its response, so that a delivery does not
        // reuse the connection of an earlier one.
        request.setRawHeader("Connection", "close");
        request.setSslConfiguration(QSslConfiguration::defaultConfiguration());
        QEventLoop loop;
        int done = 0;
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < Batch; ++i) {
            QNetworkReply *reply = manager.post(request, g_setup->body);
            // The loop is the context object, so the connection ends with it. The reply is
            // captured by value because the variable is gone when the handler runs.
            QObject::connect(reply, &QNetworkReply::finished, &loop, [&, reply] {
                failed += reply->error() != QNetworkReply::NoError;
                // A reply must not be deleted inside its own signal, so the deletion is left to
                // the event loop.
                reply->deleteLater();
                if (++done == Batch)
                    loop.quit();
            });
        }
        loop.exec();
        record(state, "QNetworkAccessManager", timer.nsecsElapsed());
    }
    if (failed)
        state.SkipWithError("a post failed");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    Setup setup;
    setup.body = resultBody();
    // The order gives the argument its meaning: target(0) is the plain server, target(1) the TLS
    // one.
    setup.servers = { { QStringLiteral("location / { return 200; }"), false },
        { QStringLiteral("location / { return 200; }"), true } };
    try {
        setup.certificates = vek::test::TestCertificates::make(setup.dir.path());
        setup.nginx.start(setup.dir.path(), setup.servers, setup.certificates);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "set-up failed: %s\n", e.what());
        return 1;
    }
    vek::bench::trustCa(setup.certificates);
    g_setup = &setup;

    // A variable that is unset, not a number or not positive falls back to 5.
    const int rounds = qEnvironmentVariableIntValue("VEK_BENCH_WEBHOOK_ROUNDS") > 0
        ? qEnvironmentVariableIntValue("VEK_BENCH_WEBHOOK_ROUNDS")
        : 5;
    // Benchmarks run in the order of registration, so registering them again for each round is
    // what alternates the two. With 20 iterations each, the default of 5 rounds collects 100 rates
    // per key.
    for (int i = 0; i < rounds; ++i) {
        for (const int tls : { 0, 1 }) {
            benchmark::RegisterBenchmark("QNetworkAccessManager", BM_QNetworkAccessManager)
                ->Arg(tls)
                ->Iterations(20)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark("WebhookResponser", BM_WebhookResponser)
                ->Arg(tls)
                ->Iterations(20)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    setup.nginx.stop();

    std::printf("\n%d deliveries of %lld bytes at once, %d alternating rounds, medians\n", Batch,
        qint64(setup.body.size()), rounds);
    std::printf("%-8s %22s %22s %8s\n", "", "WebhookResponser /s", "QNetworkAccessManager /s", "ratio");
    for (const char *scheme : { "http", "https" }) {
        const double ours = vek::bench::median(setup.rates[std::string("WebhookResponser/") + scheme]);
        const double bare = vek::bench::median(setup.rates[std::string("QNetworkAccessManager/") + scheme]);
        std::printf("%-8s %22.0f %22.0f %8.2f\n", scheme, ours, bare, bare > 0 ? ours / bare : 0.0);
    }
    return 0;
}
