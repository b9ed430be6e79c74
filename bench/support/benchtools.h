#pragma once

#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QtGlobal>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <random>
#include <stdexcept>
#include <utility>

// The command-line tools that benchmarks time as the floor of the same work, and content for their packages.
namespace vek::bench {

// Runs the program to its end, its output discarded; throws std::runtime_error unless it exits with 0.
inline void runTool(const QString &program, const QStringList &arguments, const QString &directory = QString())
{
    QProcess process;
    process.setWorkingDirectory(directory);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw std::runtime_error(program.toStdString() + " failed");
}

// Bytes that deflate to about half: package content is neither text nor noise.
inline void fillPackageContent(std::mt19937_64 &random, char *data, qsizetype size)
{
    for (qsizetype i = 0; i < size; i += 8) {
        const quint64 word = random() & 0x0f0f0f0f0f0f0f0full;
        std::memcpy(data + i, &word, size_t(std::min<qsizetype>(8, size - i)));
    }
}

// unzip -p <archive> | sha256sum
inline void unzipToSha256sum(const QString &archive)
{
    QProcess unzip;
    QProcess sha;
    unzip.setStandardOutputProcess(&sha);
    sha.setStandardOutputFile(QProcess::nullDevice());
    unzip.start(QStringLiteral("/usr/bin/unzip"), { QStringLiteral("-p"), archive });
    sha.start(QStringLiteral("/usr/bin/sha256sum"), QStringList());
    if (!unzip.waitForFinished(-1) || !sha.waitForFinished(-1) || unzip.exitCode() != 0 || sha.exitCode() != 0)
        throw std::runtime_error("unzip -p | sha256sum failed");
}

// Polls until done answers true, every pollMs; false once limitMs have passed. A benchmark's own thread
// waits this way for threads that have no signal to wait on.
inline bool waitFor(const std::function<bool()> &done, qint64 limitMs, unsigned long pollMs)
{
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > limitMs)
            return false;
        QThread::msleep(pollMs);
    }
    return true;
}

// Registers the rows once per round, in turn, each timed by hand over one iteration: alternating runs, so
// that a change of load on the machine falls on every row alike. The number of rounds comes from the
// environment variable when it holds a positive number; answers it.
inline int registerAlternatingRounds(const char *roundsVariable, int defaultRounds,
    std::initializer_list<std::pair<const char *, void (*)(benchmark::State &)>> rows)
{
    const int asked = qEnvironmentVariableIntValue(roundsVariable);
    const int rounds = asked > 0 ? asked : defaultRounds;
    for (int i = 0; i < rounds; ++i) {
        for (const auto &[name, function] : rows)
            benchmark::RegisterBenchmark(name, function)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
    return rounds;
}

} // namespace vek::bench
