// Threads log without pause while the configuration is applied again and again. Every line logged must
// reach the log file exactly once: the outputs a sync retires write what was queued to them, and each
// call reaches either the old or the new set.
#include "common/config/commonconfigloader.h"
#include "common/log/log.h"
#include "inifile.h"
#include "tempdir.h"

#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QThread>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace vek::test;

namespace {

constexpr int ProducerCount = 8;
constexpr int Syncs = 100;
constexpr int LinesPerRound = 40; // how far each producer may run ahead of the syncs

class AcmeLoader : public vek::config::CommonConfigLoader
{
public:
    using CommonConfigLoader::CommonConfigLoader;
    QString productName() const override { return QStringLiteral("acme"); }
};

TEST(LoggerSetupStressTest, LinesSurviveRepeatedSetups)
{
    TempDir dir;
    const QString logPath = dir.filePath(QStringLiteral("stress.log"));
    const QString configPath = dir.filePath(QStringLiteral("config.ini"));
    QUdpSocket receiver; // a second kind of output in some of the sets; what it gets is not checked
    ASSERT_TRUE(receiver.bind(QHostAddress::LocalHost, 0));

    std::atomic<bool> stop { false };
    std::atomic<int> allowance { 0 }; // raised after each sync, so every line is logged with a set in place
    std::atomic<int> logged[ProducerCount] {};
    std::vector<std::thread> producers;
    for (int t = 0; t < ProducerCount; ++t) {
        producers.emplace_back([&, t] {
            for (int seq = 1;; ++seq) {
                while (seq > allowance.load() && !stop.load())
                    QThread::yieldCurrentThread();
                if (stop.load())
                    return;
                VEK_LOG_INFO(
                    4200, "common.stress", QStringLiteral("t%1 n%2").arg(t).arg(seq), { "thread", QString::number(t) });
                logged[t].store(seq);
            }
        });
    }

    for (int round = 0; round < Syncs; ++round) {
        std::vector<std::pair<QString, QString>> entries { { "logger/logfile", logPath },
            { "logger/loglevel", (round % 3) ? "info" : "debug" } };
        if (round % 2)
            entries.push_back({ "logger/syslog", QStringLiteral("udp://127.0.0.1:%1").arg(receiver.localPort()) });
        entries.push_back({ "logger/syslog_level", "warning" });
        if (round % 4 == 1)
            entries.push_back({ "logger/override", "999:error" });
        {
            QFile config(configPath);
            ASSERT_TRUE(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
            config.write(iniText(entries));
        }
        QSettings source(configPath, QSettings::IniFormat);
        AcmeLoader loader(&source, vek::config::SourceKind::IniFile, configPath);
        ASSERT_NO_THROW(loader.sync());
        allowance.fetch_add(LinesPerRound);
    }
    // The producers finish what they were allowed while the last set is in place.
    const int total = allowance.load();
    for (int t = 0; t < ProducerCount; ++t) {
        while (logged[t].load() < total)
            QThread::yieldCurrentThread();
    }
    stop.store(true);
    for (std::thread &producer : producers)
        producer.join();
    Log::Logger::instance()->removeAllOutputs();

    QFile file(logPath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    std::vector<std::vector<int>> seen(ProducerCount, std::vector<int>(size_t(total) + 1, 0));
    const QRegularExpression pattern(
        QStringLiteral("\\(common\\.stress\\) t(\\d+) n(\\d+), thread='(\\d+)' \\[msgid: 4200\\]$"));
    int lines = 0;
    int malformed = 0;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        ++lines;
        const QRegularExpressionMatch match = pattern.match(QString::fromUtf8(line));
        const int t = match.captured(1).toInt();
        const int seq = match.captured(2).toInt();
        if (!match.hasMatch() || t >= ProducerCount || seq < 1 || seq > total || match.captured(3).toInt() != t) {
            ++malformed;
            continue;
        }
        ++seen[size_t(t)][size_t(seq)];
    }
    EXPECT_EQ(malformed, 0);
    EXPECT_EQ(lines, ProducerCount * total);
    for (int t = 0; t < ProducerCount; ++t) {
        int missing = 0;
        int repeated = 0;
        for (int seq = 1; seq <= total; ++seq) {
            missing += seen[size_t(t)][size_t(seq)] == 0;
            repeated += seen[size_t(t)][size_t(seq)] > 1;
        }
        EXPECT_EQ(missing, 0) << "thread " << t;
        EXPECT_EQ(repeated, 0) << "thread " << t;
    }
}

} // namespace
