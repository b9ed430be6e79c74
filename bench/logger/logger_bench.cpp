#include "common/log/log.h"
#include "common/log/logformatter.h"
#include "common/log/logoutput.h"

#include <QCoreApplication>
#include <QThread>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

class NullFormatter : public Log::LogFormatter
{
public:
    NullFormatter()
        : LogFormatter(true)
    {
    }
    QString format(const Log::log_info_ptr &) const override { return QString(); }
};

class NullOutput : public Log::LogOutput
{
public:
    NullOutput()
        : LogOutput(std::make_unique<NullFormatter>())
    {
    }
    ~NullOutput() override
    {
        stop();
        wait();
    }

protected:
    void writeLine(qint32, const QString &) override { }
};

NullOutput *g_output = nullptr;

// Lets the output thread catch up between runs so that queued records do not pile up.
void drain()
{
    while (g_output->pendingCount() > 0)
        QThread::yieldCurrentThread();
}

void BM_SuppressedCall(benchmark::State &state)
{
    const QString value = QStringLiteral("value");
    for (auto _ : state) {
        VEK_LOG_DEBUG(1001, "common.bench", "suppressed", { "a", value }, { "b", value }, { "c", value });
    }
}
BENCHMARK(BM_SuppressedCall)->Threads(1)->Threads(8)->UseRealTime();

void BM_AdmittedCallThreeFields(benchmark::State &state)
{
    const QString value = QStringLiteral("value");
    for (auto _ : state) {
        VEK_LOG_INFO(1002, "common.bench", "admitted", { "a", value }, { "b", value }, { "c", value });
    }
    if (state.thread_index() == 0)
        drain();
}
BENCHMARK(BM_AdmittedCallThreeFields)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);

    Log::Logger *logger = Log::Logger::instance();
    auto output = std::make_unique<NullOutput>();
    g_output = output.get();
    logger->addOutput(std::move(output), Log::Info, {});
    logger->startOutputs();

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    logger->removeAllOutputs();
    return 0;
}
