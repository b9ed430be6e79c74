#include "common/log/log.h"
#include "common/log/logformatter.h"
#include "common/log/logoutput.h"
#include "fakes/recordingoutput.h"

#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int ProducerCount = 4;
constexpr int Generations = 60;
constexpr quint32 CallsPerGeneration = 400; // how far producers may run ahead of the swaps
constexpr quint32 CallsBetweenSwaps = 100;

quint64 idOf(int thread, quint32 seq)
{
    return (quint64(thread) << 32) | seq;
}

// What one output received; filled on its thread, read by the test after the thread has been joined.
struct Received
{
    qint32 level = 0;
    std::vector<quint32> seqs[ProducerCount];
    int badRecords = 0;
    int closes = 0;
};

class NullFormatter : public Log::LogFormatter
{
public:
    NullFormatter()
        : LogFormatter(true)
    {
    }
    QString format(const Log::log_info_ptr &) const override { return QString(); }
};

class CollectingOutput : public Log::LogOutput
{
public:
    explicit CollectingOutput(std::shared_ptr<Received> received)
        : LogOutput(std::make_unique<NullFormatter>())
        , m_received(std::move(received))
    {
        setDrainTimeout(10 * 60 * 1000); // a slow sanitizer run must not turn into dropped records
    }
    ~CollectingOutput() override
    {
        stop();
        wait();
    }

protected:
    void writeRecord(const Log::log_info_ptr &info) override
    {
        const int thread = int(info->msgid >> 32);
        const quint32 seq = quint32(info->msgid);
        const qint32 expectedLevel = (seq % 2) ? Log::Info : Log::Debug;
        const bool good = thread >= 0 && thread < ProducerCount && info->level == expectedLevel
            && info->level >= m_received->level && info->category == QLatin1String("common.logger")
            && info->params
                == Log::LogParams { { "thread", QString::number(thread) }, { "seq", QString::number(seq) },
                       { "pad", "x" } };
        if (!good) {
            ++m_received->badRecords;
            return;
        }
        m_received->seqs[thread].push_back(seq);
    }
    void writeLine(qint32, const QString &) override { }
    void close() override { ++m_received->closes; }

private:
    std::shared_ptr<Received> m_received;
};

struct Generation
{
    std::vector<std::shared_ptr<Received>> outputs;
    quint32 firstSure[ProducerCount] {}; // calls from here on began after the outputs ran
    quint32 lastSure[ProducerCount] {}; // calls up to here ended before the outputs were removed
};

// Several threads log without pause while the outputs are replaced again and again. Whatever was logged
// while a set of outputs was in place must reach each of them, once and in order.
TEST(LoggerStressTest, OutputsReplacedWhileThreadsLog)
{
    Log::Logger *logger = Log::Logger::instance();
    std::atomic<bool> stop { false };
    std::atomic<quint32> cap { CallsPerGeneration };
    std::atomic<quint32> done[ProducerCount] {};

    std::vector<std::thread> producers;
    for (int t = 0; t < ProducerCount; ++t) {
        producers.emplace_back([&, t] {
            for (quint32 seq = 1; !stop.load(); ++seq) {
                while (seq > cap.load() && !stop.load())
                    QThread::yieldCurrentThread();
                const qint32 level = (seq % 2) ? Log::Info : Log::Debug;
                VEK_LOG(level, idOf(t, seq), "common.logger", "stress", { "thread", QString::number(t) },
                    { "seq", QString::number(seq) }, { "pad", "x" });
                done[t].store(seq, std::memory_order_release);
            }
        });
    }

    std::vector<Generation> generations(Generations);
    for (int g = 0; g < Generations; ++g) {
        Generation &generation = generations[size_t(g)];
        // Every other set-up has overrides, so the calls take the locked override path as well; the
        // overridden id is never logged.
        const Log::LogOverrides overrides = (g % 2) ? Log::parseOverrides({ "1:error" }) : Log::LogOverrides();
        logger->removeAllOutputs();
        for (qint32 level : { Log::Debug, Log::Info }) {
            auto received = std::make_shared<Received>();
            received->level = level;
            generation.outputs.push_back(received);
            logger->addOutput(std::make_unique<CollectingOutput>(received), level, overrides);
        }
        logger->startOutputs();

        quint32 highest = 0;
        for (int t = 0; t < ProducerCount; ++t) {
            const quint32 seen = done[t].load(std::memory_order_acquire);
            generation.firstSure[t] = seen + 2; // seen + 1 may have been under way before the start
            highest = std::max(highest, seen);
        }
        cap.store(highest + CallsPerGeneration);
        for (int t = 0; t < ProducerCount; ++t) {
            while (done[t].load(std::memory_order_acquire) < generation.firstSure[t] + CallsBetweenSwaps)
                QThread::yieldCurrentThread();
            generation.lastSure[t] = done[t].load(std::memory_order_acquire);
        }
        // The next pass removes these outputs while the producers go on.
    }
    logger->removeAllOutputs();
    stop.store(true);
    for (std::thread &producer : producers)
        producer.join();

    for (int g = 0; g < Generations; ++g) {
        const Generation &generation = generations[size_t(g)];
        for (const std::shared_ptr<Received> &received : generation.outputs) {
            SCOPED_TRACE(testing::Message() << "generation " << g << ", output level " << received->level);
            EXPECT_EQ(received->badRecords, 0);
            EXPECT_EQ(received->closes, 1);
            for (int t = 0; t < ProducerCount; ++t) {
                const std::vector<quint32> &seqs = received->seqs[t];
                EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end())
                    && std::adjacent_find(seqs.begin(), seqs.end()) == seqs.end())
                    << "thread " << t << ": out of order or twice";
                // Within the sure window every call the output admits must be there.
                std::vector<quint32> expected;
                for (quint32 seq = generation.firstSure[t]; seq <= generation.lastSure[t]; ++seq) {
                    if (received->level == Log::Debug || seq % 2)
                        expected.push_back(seq);
                }
                std::vector<quint32> inWindow;
                for (quint32 seq : seqs) {
                    if (seq >= generation.firstSure[t] && seq <= generation.lastSure[t])
                        inWindow.push_back(seq);
                }
                EXPECT_EQ(inWindow, expected) << "thread " << t;
            }
        }
    }
}

} // namespace
