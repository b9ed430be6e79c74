// The logger against spdlog in the same run:
//   (a) a call that no output admits;
//   (b) an admitted call with three fields, as the calling thread sees it, 1 and 8 threads, against
//       spdlog's asynchronous logger (its default thread pool: 8192 slots, one worker, blocking when full);
//   (c) sustained lines per second into a file, every line flushed, against spdlog's file sink flushed on
//       every line;
//   (d) end to end: admitted calls with three fields from 1 and 8 threads, timed until every record is
//       formatted and written, against spdlog's asynchronous logger with a blocking queue of the same size
//       as the hand-off's bound; peak_rss_MiB is the process's peak resident memory, so run each case with
//       its own --benchmark_filter to read its own peak.
// Both sides format on their own worker thread: the line format costs the same order of work.
#include "common/log/log.h"
#include "common/log/logoutput.h"
#include "common/log/streamformatter.h"
#include "common/log/streamoutput.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace {

constexpr int LinesPerBatch = 10000;

QTemporaryDir *g_dir = nullptr;

// Formats every record as the file output would and drops the line.
class DiscardOutput : public Log::LogOutput
{
public:
    DiscardOutput()
        : LogOutput(std::make_unique<Log::StreamFormatter>())
    {
    }
    ~DiscardOutput() override
    {
        stop();
        wait();
    }

    std::atomic<qint64> written { 0 };

protected:
    void writeLine(qint32, const QString &line) override
    {
        benchmark::DoNotOptimize(line.constData());
        written.fetch_add(1, std::memory_order_release);
    }
};

// The file output, counting what it has written so that a batch can be timed to its last line.
class CountingFileOutput : public Log::StreamOutput
{
public:
    explicit CountingFileOutput(const QString &path)
        : StreamOutput(open(path), std::make_unique<Log::StreamFormatter>(), false)
    {
    }
    ~CountingFileOutput() override
    {
        stop();
        wait();
    }

    std::atomic<qint64> written { 0 };

protected:
    void writeLine(qint32 level, const QString &line) override
    {
        StreamOutput::writeLine(level, line);
        written.fetch_add(1, std::memory_order_release);
    }

private:
    static std::unique_ptr<QIODevice> open(const QString &path)
    {
        auto file = std::make_unique<QFile>(path);
        if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
            qFatal("cannot open %s", qPrintable(path));
        return file;
    }
};

// spdlog's counterpart of DiscardOutput: formats with the logger's pattern and drops the line.
class FormattingDiscardSink : public spdlog::sinks::base_sink<std::mutex>
{
protected:
    void sink_it_(const spdlog::details::log_msg &msg) override
    {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        benchmark::DoNotOptimize(line.data());
    }
    void flush_() override { }
};

// FormattingDiscardSink counting its lines, so that the asynchronous logger can be timed to its last line.
class CountingDiscardSink : public FormattingDiscardSink
{
public:
    std::atomic<qint64> written { 0 };

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override
    {
        FormattingDiscardSink::sink_it_(msg);
        written.fetch_add(1, std::memory_order_release);
    }
};

// A file sink flushed on every line, counting lines so that the asynchronous variant can be timed.
class CountingFileSink : public spdlog::sinks::base_sink<std::mutex>
{
public:
    explicit CountingFileSink(const std::string &path)
        : m_file(path, true)
    {
    }
    std::atomic<qint64> written { 0 };

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override
    {
        m_file.log(msg);
        m_file.flush();
        written.fetch_add(1, std::memory_order_release);
    }
    void flush_() override { m_file.flush(); }

private:
    spdlog::sinks::basic_file_sink_st m_file;
};

// The plain line's shape, in spdlog's pattern language.
const char *const SpdlogPattern = "[%-7l] %Y.%m.%d %H:%M:%S.%e: (%n) %v";

void waitUntil(const std::atomic<qint64> &counter, qint64 target)
{
    while (counter.load(std::memory_order_acquire) < target)
        QThread::yieldCurrentThread();
}

// (a)

void BM_Vek_SuppressedCall(benchmark::State &state)
{
    const QString value = QStringLiteral("value");
    for (auto _ : state)
        VEK_LOG_DEBUG(1001, "common.bench", "suppressed", { "a", value }, { "b", value }, { "c", value });
}
BENCHMARK(BM_Vek_SuppressedCall);

void BM_Spdlog_SuppressedCall(benchmark::State &state)
{
    static auto logger
        = std::make_shared<spdlog::logger>("bench.suppressed", std::make_shared<FormattingDiscardSink>());
    logger->set_level(spdlog::level::info);
    const std::string value = "value";
    for (auto _ : state)
        logger->debug("suppressed, a='{}', b='{}', c='{}' [msgid: {}]", value, value, value, 1001);
}
BENCHMARK(BM_Spdlog_SuppressedCall);

// (b)

DiscardOutput *g_discard = nullptr;

void BM_Vek_AdmittedCallThreeFields(benchmark::State &state)
{
    const QString value = QStringLiteral("value");
    for (auto _ : state)
        VEK_LOG_INFO(1002, "common.bench", "admitted", { "a", value }, { "b", value }, { "c", value });
    if (state.thread_index() == 0) {
        // Not timed: lets the output catch up so that the runs do not pile up behind each other.
        while (g_discard->pendingCount() > 0)
            QThread::yieldCurrentThread();
    }
}
BENCHMARK(BM_Vek_AdmittedCallThreeFields)->Threads(1)->Threads(8)->UseRealTime();

std::shared_ptr<spdlog::async_logger> g_spdlogAsync;

void BM_Spdlog_AsyncThreeFields(benchmark::State &state)
{
    const std::string value = "value";
    for (auto _ : state)
        g_spdlogAsync->info("admitted, a='{}', b='{}', c='{}' [msgid: {}]", value, value, value, 1002);
    if (state.thread_index() == 0) {
        while (spdlog::thread_pool()->queue_size() > 0)
            QThread::yieldCurrentThread();
    }
}
BENCHMARK(BM_Spdlog_AsyncThreeFields)->Threads(1)->Threads(8)->UseRealTime();

// For reference: the same logger dropping the oldest queued message instead of waiting when full, so
// the caller never waits for the worker (and lines are lost under load).
std::shared_ptr<spdlog::async_logger> g_spdlogOverrun;

void BM_Spdlog_AsyncOverrunThreeFields(benchmark::State &state)
{
    const std::string value = "value";
    for (auto _ : state)
        g_spdlogOverrun->info("admitted, a='{}', b='{}', c='{}' [msgid: {}]", value, value, value, 1002);
    if (state.thread_index() == 0) {
        while (spdlog::thread_pool()->queue_size() > 0)
            QThread::yieldCurrentThread();
    }
}
BENCHMARK(BM_Spdlog_AsyncOverrunThreeFields)->Threads(1)->Threads(8)->UseRealTime();

// (c)

void BM_Vek_FileLines(benchmark::State &state)
{
    Log::Logger logger;
    auto owned = std::make_unique<CountingFileOutput>(g_dir->filePath(QStringLiteral("vek.log")));
    CountingFileOutput *output = owned.get();
    logger.addOutput(std::move(owned), Log::Info, {});
    logger.startOutputs();
    const QString value = QStringLiteral("value");
    qint64 target = 0;
    for (auto _ : state) {
        for (int i = 0; i < LinesPerBatch; ++i) {
            if (logger.admits(1003, Log::Info))
                logger.log(Log::Info, 1003, QStringLiteral("common.bench"), QStringLiteral("file line"),
                    { { "a", value }, { "b", value }, { "c", value } });
        }
        target += LinesPerBatch;
        waitUntil(output->written, target);
    }
    state.SetItemsProcessed(state.iterations() * LinesPerBatch);
}
BENCHMARK(BM_Vek_FileLines)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Spdlog_FileSinkLines(benchmark::State &state)
{
    auto logger
        = spdlog::basic_logger_mt("bench.file", g_dir->filePath(QStringLiteral("spdlog.log")).toStdString(), true);
    logger->set_pattern(SpdlogPattern);
    logger->flush_on(spdlog::level::trace);
    const std::string value = "value";
    for (auto _ : state) {
        for (int i = 0; i < LinesPerBatch; ++i)
            logger->info("file line, a='{}', b='{}', c='{}' [msgid: {}]", value, value, value, 1003);
    }
    state.SetItemsProcessed(state.iterations() * LinesPerBatch);
    spdlog::drop("bench.file");
}
BENCHMARK(BM_Spdlog_FileSinkLines)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Spdlog_AsyncFileSinkLines(benchmark::State &state)
{
    auto sink = std::make_shared<CountingFileSink>(g_dir->filePath(QStringLiteral("spdlog-async.log")).toStdString());
    auto logger = std::make_shared<spdlog::async_logger>("bench.asyncfile", sink, spdlog::thread_pool());
    logger->set_pattern(SpdlogPattern);
    const std::string value = "value";
    qint64 target = 0;
    for (auto _ : state) {
        for (int i = 0; i < LinesPerBatch; ++i)
            logger->info("file line, a='{}', b='{}', c='{}' [msgid: {}]", value, value, value, 1003);
        target += LinesPerBatch;
        waitUntil(sink->written, target);
    }
    state.SetItemsProcessed(state.iterations() * LinesPerBatch);
}
BENCHMARK(BM_Spdlog_AsyncFileSinkLines)->UseRealTime()->Unit(benchmark::kMillisecond);

// (d)

// The hand-off's default bound, which spdlog's queue gets as well.
constexpr size_t EndToEndQueueSize = 65536;
// Calls per thread before it waits for the output: a storm, several times the bound.
constexpr int EndToEndBatch = 200000;

double peakRssMiB()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0; // KiB on Linux
}

// Each thread logs a batch and then waits until as many records as all threads have logged so far are
// written, so that the time of the last iteration runs until the last record is out.
template <typename LogBatch>
void endToEnd(benchmark::State &state, std::atomic<qint64> &submitted, const std::atomic<qint64> &written, LogBatch logBatch)
{
    for (auto _ : state) {
        logBatch();
        waitUntil(written, submitted.fetch_add(EndToEndBatch, std::memory_order_acq_rel) + EndToEndBatch);
    }
    state.SetItemsProcessed(state.iterations() * EndToEndBatch);
    if (state.thread_index() == 0)
        state.counters["peak_rss_MiB"] = peakRssMiB();
}

Log::Logger *g_endToEndLogger = nullptr;
DiscardOutput *g_endToEndOutput = nullptr;
std::atomic<qint64> g_endToEndSubmitted { 0 };

void BM_Vek_EndToEndThreeFields(benchmark::State &state)
{
    const QString value = QStringLiteral("value");
    endToEnd(state, g_endToEndSubmitted, g_endToEndOutput->written, [&] {
        for (int i = 0; i < EndToEndBatch; ++i) {
            if (g_endToEndLogger->admits(1004, Log::Info))
                g_endToEndLogger->log(Log::Info, 1004, QStringLiteral("common.bench"), QStringLiteral("end to end"),
                    { { "a", value }, { "b", value }, { "c", value } });
        }
    });
}
BENCHMARK(BM_Vek_EndToEndThreeFields)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// Made on first use: spdlog allocates its whole queue up front, which must not count in the other cases' peak.
struct SpdlogEndToEnd
{
    std::shared_ptr<spdlog::details::thread_pool> pool;
    std::shared_ptr<CountingDiscardSink> sink;
    std::shared_ptr<spdlog::async_logger> logger;
    std::atomic<qint64> submitted { 0 };
};
std::unique_ptr<SpdlogEndToEnd> g_spdlogEndToEnd;
std::once_flag g_spdlogEndToEndMade;

void BM_Spdlog_EndToEndThreeFields(benchmark::State &state)
{
    std::call_once(g_spdlogEndToEndMade, [] {
        g_spdlogEndToEnd = std::make_unique<SpdlogEndToEnd>();
        g_spdlogEndToEnd->pool = std::make_shared<spdlog::details::thread_pool>(EndToEndQueueSize, 1);
        g_spdlogEndToEnd->sink = std::make_shared<CountingDiscardSink>();
        g_spdlogEndToEnd->logger = std::make_shared<spdlog::async_logger>("bench.endtoend", g_spdlogEndToEnd->sink,
            g_spdlogEndToEnd->pool, spdlog::async_overflow_policy::block);
        g_spdlogEndToEnd->logger->set_pattern(SpdlogPattern);
    });
    SpdlogEndToEnd &peer = *g_spdlogEndToEnd;
    const std::string value = "value";
    endToEnd(state, peer.submitted, peer.sink->written, [&] {
        for (int i = 0; i < EndToEndBatch; ++i)
            peer.logger->info("end to end, a='{}', b='{}', c='{}' [msgid: {}]", value, value, value, 1004);
    });
}
BENCHMARK(BM_Spdlog_EndToEndThreeFields)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    QTemporaryDir dir;
    g_dir = &dir;

    Log::Logger *logger = Log::Logger::instance();
    auto output = std::make_unique<DiscardOutput>();
    g_discard = output.get();
    logger->addOutput(std::move(output), Log::Info, {});
    logger->startOutputs();

    spdlog::init_thread_pool(8192, 1);
    g_spdlogAsync = std::make_shared<spdlog::async_logger>("bench.async", std::make_shared<FormattingDiscardSink>(),
        spdlog::thread_pool(), spdlog::async_overflow_policy::block);
    g_spdlogAsync->set_pattern(SpdlogPattern);
    g_spdlogOverrun = std::make_shared<spdlog::async_logger>("bench.overrun", std::make_shared<FormattingDiscardSink>(),
        spdlog::thread_pool(), spdlog::async_overflow_policy::overrun_oldest);
    g_spdlogOverrun->set_pattern(SpdlogPattern);

    Log::Logger endToEndLogger;
    auto endToEndOutput = std::make_unique<DiscardOutput>();
    g_endToEndOutput = endToEndOutput.get();
    endToEndLogger.addOutput(std::move(endToEndOutput), Log::Info, {});
    endToEndLogger.startOutputs();
    g_endToEndLogger = &endToEndLogger;

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    logger->removeAllOutputs();
    g_spdlogAsync.reset();
    g_spdlogOverrun.reset();
    endToEndLogger.removeAllOutputs();
    g_spdlogEndToEnd.reset();
    spdlog::shutdown();
    return 0;
}
