#pragma once

#include "common/log/logoutput.h"

#include <QByteArray>
#include <QString>
#include <QStringEncoder>

#include <memory>
#include <thread>

class QFileDevice;
class QIODevice;

namespace vek {
class Clock;
}

namespace Log {

// Writes lines to standard output or to a log file. A file can be rotated daily: the file is renamed
// with the date, compressed to gzip beside it on a thread of its own, and started anew; the newest
// compressed logs are kept.
class StreamOutput : public LogOutput
{
public:
    static constexpr qint64 RotationPeriodMs = 86400000;
    static constexpr int KeptCompressedLogs = 29;

    // The device is opened by the caller; the output takes it over and uses it on its own thread. The
    // clock decides when a rotation is due and must outlive the output.
    StreamOutput(std::unique_ptr<QIODevice> device, std::unique_ptr<LogFormatter> formatter, bool rotation,
        const vek::Clock *clock = nullptr);
    ~StreamOutput() override;

    // Throws Log::LoggerCantOpenFile.
    static std::unique_ptr<StreamOutput> createStdout(std::unique_ptr<LogFormatter> formatter);
    static std::unique_ptr<StreamOutput> createFile(
        const QString &path, std::unique_ptr<LogFormatter> formatter, bool rotation, const vek::Clock *clock = nullptr);

    // The log file; empty for standard output.
    QString path() const { return m_path; }
    bool rotates() const { return m_rotation; }

protected:
    void writeLine(qint32 level, const QString &line) override;
    void close() override;

private:
    qint64 nowMs() const;
    void rotateWithNotice(qint64 now);
    // True on success; the message tells what else was done or why it failed. Throws
    // Log::LoggerCantOpenFile when the log file cannot be opened again afterwards.
    bool rotate(qint64 now, QString *message);
    bool ensureOpen();
    void reportOpenFailure();
    void writeText(const QString &line);
    void startCompression(const QString &rotated, const QString &compressed);

    std::unique_ptr<QIODevice> m_device;
    QFileDevice *m_file = nullptr; // the device, when it is a file
    QStringEncoder m_encoder { QStringEncoder::Utf8 };
    QByteArray m_buffer;
    const bool m_rotation;
    const vek::Clock *m_clock;
    const QString m_path; // the file as opened; empty for standard output
    qint64 m_lastRotation = -1; // ms since the epoch
    bool m_openFailureReported = false;
    std::thread m_compression;
};

} // namespace Log
