// The logger against spdlog in the same run:
//   (a) a call that no output admits;
//   (b) an admitted call with three fields as the calling thread sees it, 1 and 8 threads, against
//       spdlog's asynchronous logger (its default thread pool: 8192 slots, one worker, blocking when full):
//       batches that fit both queues, the drain waited for between batches, only the calls timed;
//   (c) sustained lines per second into a file, every line flushed, against spdlog's file sink flushed on
//       every line;
//   (d) end to end: admitted calls with three fields from 1 and 8 threads, timed until every record is
//       written to a file, each line flushed, against spdlog's asynchronous logger with a blocking queue of
//       the same size as the hand-off's bound;
//   (e) memory under a storm: 8 threads log N = 1.6 M calls, then 4 N more, into an output that formats
//       and drops the lines; the process's peak resident memory after N and after 5 N calls. Peaks are the
//       process's: run each case of (e) with its own --benchmark_filter.
// Both sides format on their own worker thread: the line format costs the same order of work.
// process_cpu_ns is the CPU time of all the process's threads per call, a steadier figure than the
// wall-clock rate on a busy machine.
#include "common/log/log.h"
#include "common/log/logoutput.h"
#include "common/log/streamformatter.h"
#include "common/log/streamoutput.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
        if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text | QIODevice::Unbuffered))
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

// Sleeps between looks: a waiting thread that spins takes processor time from the worker it waits for,
// which on a busy machine slowed the side whose worker has more left to do.
void waitUntil(const std::atomic<qint64> &counter, qint64 target)
{
    while (counter.load(std::memory_order_acquire) < target)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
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

// Process CPU time, all threads, in nanoseconds.
qint64 processCpuNs()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const auto ns = [](const timeval &time) { return qint64(time.tv_sec) * 1000000000 + qint64(time.tv_usec) * 1000; };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}

// Counts items and the process's CPU time from the first to the last thread of a case.
class CpuCounter
{
public:
    explicit CpuCounter(benchmark::State &state)
        : m_state(state)
    {
        if (state.thread_index() == 0)
            m_start = processCpuNs();
    }
    void finish(qint64 items)
    {
        m_state.SetItemsProcessed(items);
        if (m_state.thread_index() == 0 && items > 0)
            m_state.counters["process_cpu_ns"] = double(processCpuNs() - m_start) / double(items * m_state.threads());
    }

private:
    benchmark::State &m_state;
    qint64 m_start = 0;
};

// (b)

// Calls per thread and batch: eight threads' batches fit spdlog's default queue of 8192 and the bound.
constexpr int CallBatch = 1000;

// Each iteration times one batch of calls; then, untimed, every thread waits until all records of all
// threads' batches so far are written, so that no batch meets a full queue.
template <typename LogOne>
void callerSide(
    benchmark::State &state, std::atomic<qint64> &submitted, const std::atomic<qint64> &written, LogOne logOne)
{
    qint64 batches = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < CallBatch; ++i)
            logOne();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        submitted.fetch_add(CallBatch, std::memory_order_acq_rel);
        ++batches;
        waitUntil(written, batches * CallBatch * state.threads());
    }
    state.SetItemsProcessed(state.iterations() * CallBatch);
}

DiscardOutput *g_discard = nullptr;
std::atomic<qint64> g_discardSubmitted { 0 };

void BM_Vek_AdmittedCallThreeFields(benchmark::State &state)
{
    const QString value = QStringLiteral("value");
    if (state.thread_index() == 0) {
        g_discardSubmitted = 0;
        g_discard->written = 0;
    }
    callerSide(state, g_discardSubmitted, g_discard->written, [&] {
        VEK_LOG_INFO(1002, "common.bench", "admitted", { "a", value }, { "b", value }, { "c", value });
    });
}
BENCHMARK(BM_Vek_AdmittedCallThreeFields)->Threads(1)->Threads(8)->UseManualTime();

std::shared_ptr<spdlog::async_logger> g_spdlogAsync;
std::shared_ptr<CountingDiscardSink> g_spdlogAsyncSink;
std::atomic<qint64> g_spdlogAsyncSubmitted { 0 };

void BM_Spdlog_AsyncThreeFields(benchmark::State &state)
{
    const std::string value = "value";
    if (state.thread_index() == 0) {
        g_spdlogAsyncSubmitted = 0;
        g_spdlogAsyncSink->written = 0;
    }
    callerSide(state, g_spdlogAsyncSubmitted, g_spdlogAsyncSink->written,
        [&] { g_spdlogAsync->info("admitted, a='{}', b='{}', c='{}' [msgid: {}]", value, value, value, 1002); });
}
BENCHMARK(BM_Spdlog_AsyncThreeFields)->Threads(1)->Threads(8)->UseManualTime();

// (c)

void BM_Vek_FileLines(benchmark::State &state)
{
    CpuCounter cpu(state);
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
    cpu.finish(state.iterations() * LinesPerBatch);
}
BENCHMARK(BM_Vek_FileLines)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Spdlog_FileSinkLines(benchmark::State &state)
{
    CpuCounter cpu(state);
    auto logger
        = spdlog::basic_logger_mt("bench.file", g_dir->filePath(QStringLiteral("spdlog.log")).toStdString(), true);
    logger->set_pattern(SpdlogPattern);
    logger->flush_on(spdlog::level::trace);
    const std::string value = "value";
    for (auto _ : state) {
        for (int i = 0; i < LinesPerBatch; ++i)
            logger->info("file line, a='{}', b='{}', c='{}' [msgid: {}]", value, value, value, 1003);
    }
    cpu.finish(state.iterations() * LinesPerBatch);
    spdlog::drop("bench.file");
}
BENCHMARK(BM_Spdlog_FileSinkLines)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Spdlog_AsyncFileSinkLines(benchmark::State &state)
{
    CpuCounter cpu(state);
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
    cpu.finish(state.iterations() * LinesPerBatch);
}
BENCHMARK(BM_Spdlog_AsyncFileSinkLines)->UseRealTime()->Unit(benchmark::kMillisecond);

// (d)

// The hand-off's default bound, which spdlog's queue gets as well.
constexpr size_t EndToEndQueueSize = 65536;
// Calls per thread before it waits for the output: a storm, several times the bound.
constexpr int EndToEndBatch = 200000;

// Each thread logs a batch and then waits until as many records as all threads have logged so far are
// written, so that the time of the last iteration runs until the last record is out.
template <typename LogBatch>
void endToEnd(
    benchmark::State &state, std::atomic<qint64> &submitted, const std::atomic<qint64> &written, LogBatch logBatch)
{
    CpuCounter cpu(state);
    for (auto _ : state) {
        logBatch();
        waitUntil(written, submitted.fetch_add(EndToEndBatch, std::memory_order_acq_rel) + EndToEndBatch);
    }
    cpu.finish(state.iterations() * EndToEndBatch);
}

// Untimed: a storm of several bounds' worth of the same records, so that the queue fills up to its bound
// once and both sides start with their queues' memory in place (the hand-off makes its slots as the queue
// first fills; the peer allocates its queue when it is made).
template <typename LogOne>
void warmUp(std::atomic<qint64> &submitted, const std::atomic<qint64> &written, LogOne logOne)
{
    const qint64 calls = 4 * qint64(EndToEndQueueSize);
    for (qint64 i = 0; i < calls; ++i)
        logOne();
    waitUntil(written, submitted += calls);
}

// Made on first use, so that neither side's files or queue count in the other's cases.
struct VekEndToEnd
{
    Log::Logger logger;
    CountingFileOutput *output = nullptr;
    std::atomic<qint64> submitted { 0 };
};
std::unique_ptr<VekEndToEnd> g_vekEndToEnd;
std::once_flag g_vekEndToEndMade;

void BM_Vek_EndToEndThreeFields(benchmark::State &state)
{
    std::call_once(g_vekEndToEndMade, [] {
        g_vekEndToEnd = std::make_unique<VekEndToEnd>();
        auto output = std::make_unique<CountingFileOutput>(g_dir->filePath(QStringLiteral("vek-endtoend.log")));
        g_vekEndToEnd->output = output.get();
        g_vekEndToEnd->logger.addOutput(std::move(output), Log::Info, {});
        g_vekEndToEnd->logger.startOutputs();
        warmUp(g_vekEndToEnd->submitted, g_vekEndToEnd->output->written, [value = QStringLiteral("value")] {
            g_vekEndToEnd->logger.log(Log::Info, 1004, QStringLiteral("common.bench"), QStringLiteral("end to end"),
                { { "a", value }, { "b", value }, { "c", value } });
        });
    });
    VekEndToEnd &vek = *g_vekEndToEnd;
    const QString value = QStringLiteral("value");
    endToEnd(state, vek.submitted, vek.output->written, [&] {
        for (int i = 0; i < EndToEndBatch; ++i) {
            if (vek.logger.admits(1004, Log::Info))
                vek.logger.log(Log::Info, 1004, QStringLiteral("common.bench"), QStringLiteral("end to end"),
                    { { "a", value }, { "b", value }, { "c", value } });
        }
    });
}
BENCHMARK(BM_Vek_EndToEndThreeFields)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);

struct SpdlogEndToEnd
{
    std::shared_ptr<spdlog::details::thread_pool> pool;
    std::shared_ptr<CountingFileSink> sink;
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
        g_spdlogEndToEnd->sink
            = std::make_shared<CountingFileSink>(g_dir->filePath(QStringLiteral("spdlog-endtoend.log")).toStdString());
        g_spdlogEndToEnd->logger = std::make_shared<spdlog::async_logger>(
            "bench.endtoend", g_spdlogEndToEnd->sink, g_spdlogEndToEnd->pool, spdlog::async_overflow_policy::block);
        g_spdlogEndToEnd->logger->set_pattern(SpdlogPattern);
        warmUp(g_spdlogEndToEnd->submitted, g_spdlogEndToEnd->sink->written, [value = std::string("value")] {
            g_spdlogEndToEnd->logger->info("end to end, a='{}', b='{}', c='{}' [msgid: {}]", value, value, value, 1004);
        });
    });
    SpdlogEndToEnd &peer = *g_spdlogEndToEnd;
    const std::string value = "value";
    endToEnd(state, peer.submitted, peer.sink->written, [&] {
        for (int i = 0; i < EndToEndBatch; ++i)
            peer.logger->info("end to end, a='{}', b='{}', c='{}' [msgid: {}]", value, value, value, 1004);
    });
}
BENCHMARK(BM_Spdlog_EndToEndThreeFields)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// (e)

constexpr int StormThreads = 8;
constexpr qint64 StormN = 1600000;

double peakResidentMiB()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0; // KiB on Linux
}

// The threads log `calls` in all; returns once every record is written.
template <typename LogOne>
void stormPhase(qint64 calls, std::atomic<qint64> &submitted, const std::atomic<qint64> &written, LogOne logOne)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < StormThreads; ++t) {
        threads.emplace_back([&] {
            for (qint64 i = 0; i < calls / StormThreads; ++i)
                logOne();
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    waitUntil(written, submitted += calls);
}

template <typename LogOne>
void storm(benchmark::State &state, std::atomic<qint64> &submitted, const std::atomic<qint64> &written, LogOne logOne)
{
    CpuCounter cpu(state);
    for (auto _ : state) {
        stormPhase(StormN, submitted, written, logOne);
        state.counters["peak_N_MiB"] = peakResidentMiB();
        stormPhase(4 * StormN, submitted, written, logOne);
        state.counters["peak_5N_MiB"] = peakResidentMiB();
    }
    cpu.finish(state.iterations() * 5 * StormN);
}

void BM_Vek_StormPeaks(benchmark::State &state)
{
    Log::Logger logger;
    auto owned = std::make_unique<DiscardOutput>();
    DiscardOutput *output = owned.get();
    logger.addOutput(std::move(owned), Log::Info, {});
    logger.startOutputs();
    std::atomic<qint64> submitted { 0 };
    const QString value = QStringLiteral("value");
    storm(state, submitted, output->written, [&] {
        if (logger.admits(1005, Log::Info))
            logger.log(Log::Info, 1005, QStringLiteral("common.bench"), QStringLiteral("storm"),
                { { "a", value }, { "b", value }, { "c", value } });
    });
}
BENCHMARK(BM_Vek_StormPeaks)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Spdlog_StormPeaks(benchmark::State &state)
{
    auto pool = std::make_shared<spdlog::details::thread_pool>(EndToEndQueueSize, 1);
    auto sink = std::make_shared<CountingDiscardSink>();
    auto logger
        = std::make_shared<spdlog::async_logger>("bench.storm", sink, pool, spdlog::async_overflow_policy::block);
    logger->set_pattern(SpdlogPattern);
    std::atomic<qint64> submitted { 0 };
    const std::string value = "value";
    storm(state, submitted, sink->written,
        [&] { logger->info("storm, a='{}', b='{}', c='{}' [msgid: {}]", value, value, value, 1005); });
}
BENCHMARK(BM_Spdlog_StormPeaks)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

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
    g_spdlogAsyncSink = std::make_shared<CountingDiscardSink>();
    g_spdlogAsync = std::make_shared<spdlog::async_logger>(
        "bench.async", g_spdlogAsyncSink, spdlog::thread_pool(), spdlog::async_overflow_policy::block);
    g_spdlogAsync->set_pattern(SpdlogPattern);

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    logger->removeAllOutputs();
    g_spdlogAsync.reset();
    g_vekEndToEnd.reset();
    g_spdlogEndToEnd.reset();
    spdlog::shutdown();
    return 0;
}
