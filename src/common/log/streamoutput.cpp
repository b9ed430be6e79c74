#include "common/log/streamoutput.h"

#include "common/base/clock.h"
#include "common/base/commonfunctions.h"
#include "common/log/logcompression.h"
#include "common/log/loggercantopenfile.h"
#include "common/log/loglevel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QtDebug>

#include <cstdio>

namespace Log {

namespace {

QString cantOpenMessage(const QString &path, const QString &error)
{
    return QStringLiteral("Can't open log file for writing: %1, error: %2").arg(path, error);
}

// Unbuffered: every line is one write to the file anyway, since each is flushed at once.
bool openForAppending(QFile *file)
{
    return file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text | QIODevice::Unbuffered);
}

} // namespace

StreamOutput::StreamOutput(
    std::unique_ptr<QIODevice> device, std::unique_ptr<LogFormatter> formatter, bool rotation, const vek::Clock *clock)
    : LogOutput(std::move(formatter))
    , m_device(std::move(device))
    , m_rotation(rotation)
    , m_clock(clock)
    , m_path([this] {
        auto *file = qobject_cast<QFileDevice *>(m_device.get());
        return file ? file->fileName() : QString();
    }())
{
    Q_ASSERT(m_device);
    m_file = qobject_cast<QFileDevice *>(m_device.get());
    m_device->moveToThread(thread());
    if (!m_path.isEmpty()) {
        // A restart keeps counting the day from when the file was made. Without a birth time the day
        // starts now, so that a restart never rotates a file at once.
        const QDateTime born = QFileInfo(m_path).birthTime();
        m_lastRotation = born.isValid() ? born.toMSecsSinceEpoch() : nowMs();
    }
}

StreamOutput::~StreamOutput()
{
    stop();
    wait();
    if (m_compression.joinable())
        m_compression.join();
}

std::unique_ptr<StreamOutput> StreamOutput::createStdout(std::unique_ptr<LogFormatter> formatter)
{
    auto file = std::make_unique<QFile>();
    if (!file->open(stdout, QIODevice::WriteOnly | QIODevice::Text, QFileDevice::DontCloseHandle))
        throw LoggerCantOpenFile(QStringLiteral("Can't open stdout for writing, error: %1").arg(file->errorString()));
    return std::make_unique<StreamOutput>(std::move(file), std::move(formatter), false);
}

std::unique_ptr<StreamOutput> StreamOutput::createFile(
    const QString &path, std::unique_ptr<LogFormatter> formatter, bool rotation, const vek::Clock *clock)
{
    auto file = std::make_unique<QFile>(path);
    if (!openForAppending(file.get()))
        throw LoggerCantOpenFile(cantOpenMessage(path, file->errorString()));
    return std::make_unique<StreamOutput>(std::move(file), std::move(formatter), rotation, clock);
}

qint64 StreamOutput::nowMs() const
{
    // The system clock is read without a local-time conversion: this runs for every line.
    return m_clock ? m_clock->now().toMSecsSinceEpoch() : QDateTime::currentMSecsSinceEpoch();
}

void StreamOutput::writeLine(qint32, const QString &line)
{
    if (m_rotation) {
        const qint64 now = nowMs();
        // The line that finds the day over goes to the new file, behind the notice.
        if (now - m_lastRotation >= RotationPeriodMs)
            rotateWithNotice(now);
    }
    if (ensureOpen())
        writeText(line);
}

void StreamOutput::close()
{
    if (m_device->isOpen()) {
        if (auto *file = qobject_cast<QFileDevice *>(m_device.get()))
            file->flush();
        m_device->close();
    }
    if (m_compression.joinable())
        m_compression.join();
}

void StreamOutput::rotateWithNotice(qint64 now)
{
    QString message;
    bool rotated = false;
    try {
        rotated = rotate(now, &message);
    } catch (const LoggerCantOpenFile &) {
        reportOpenFailure();
        return;
    }
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(now);
    const QString category = QStringLiteral("common.logger");
    QString notice;
    if (rotated) {
        QString text = QStringLiteral("Rotate log successfully");
        if (!message.isEmpty())
            text += QStringLiteral(". ") + message;
        notice = formatPlainLine(Info, 3842, category, text, time);
    } else {
        notice = formatPlainLine(Warning, 3841, category, QStringLiteral("Failed to rotate log. ") + message, time);
    }
    // The notice goes to this file only, whatever the logger's levels.
    if (ensureOpen())
        writeText(notice);
}

bool StreamOutput::rotate(qint64 now, QString *message)
{
    // A failed rotation is tried again only a day later.
    m_lastRotation = now;
    auto *file = qobject_cast<QFile *>(m_device.get());
    if (!file || !file->isOpen() || m_path.isEmpty()) {
        *message = QStringLiteral("Can't open log file");
        return false;
    }
    const QFileInfo info(m_path);
    const QDir dir = info.absoluteDir();
    const QString base = info.fileName();

    // What an earlier rotation left behind: a rotated log whose gzip file is complete goes, one whose
    // gzip file is empty stays.
    const QStringList leftovers = dir.entryList({ base + QStringLiteral("-*.log") }, QDir::Files | QDir::Hidden);
    for (const QString &name : leftovers) {
        const QString compressed = dir.filePath(QFileInfo(name).completeBaseName() + QStringLiteral(".gz"));
        const QFileInfo compressedInfo(compressed);
        if (!compressedInfo.exists())
            continue;
        if (compressedInfo.size() == 0)
            QFile::remove(compressed);
        else
            QFile::remove(dir.filePath(name));
    }

    const QString date = QDateTime::fromMSecsSinceEpoch(now).toString(QStringLiteral("yyyyMMdd"));
    QString stem = m_path + QLatin1Char('-') + date;
    auto taken = [&stem] {
        return QFile::exists(stem + QStringLiteral(".log")) || QFile::exists(stem + QStringLiteral(".gz"));
    };
    for (int attempt = 0; attempt < 10 && taken(); ++attempt)
        stem = m_path + QLatin1Char('-') + date + QLatin1Char('-')
            + QString::number(QRandomGenerator::system()->bounded(1000));
    if (taken()) {
        *message = QStringLiteral("Can't find new name for rotated log");
        return false;
    }
    const QString rotated = stem + QStringLiteral(".log");
    const QString compressed = stem + QStringLiteral(".gz");

    file->flush();
    file->close();
    if (!QFile::rename(m_path, rotated)) {
        if (!openForAppending(file))
            throw LoggerCantOpenFile(cantOpenMessage(m_path, file->errorString()));
        *message = QStringLiteral("Can't rename file");
        return false;
    }

    // Counted before this rotation's gzip file exists, so the count is that of the older ones.
    const int deleted = keepNewestFiles(dir.path(), KeptCompressedLogs, base + QStringLiteral("-*.gz"));
    if (deleted > 0)
        *message = QStringLiteral("Cleanup old rotated log, deleted files: %1").arg(deleted);

    startCompression(rotated, compressed);

    vek::touchCreationTime(m_path);
    if (!openForAppending(file))
        throw LoggerCantOpenFile(cantOpenMessage(m_path, file->errorString()));
    return true;
}

bool StreamOutput::ensureOpen()
{
    if (m_device->isOpen())
        return true;
    auto *file = qobject_cast<QFile *>(m_device.get());
    if (!file || m_path.isEmpty())
        return false;
    if (!openForAppending(file)) {
        reportOpenFailure();
        return false;
    }
    if (m_openFailureReported)
        qInfo("Log file %s is open for writing again", qPrintable(m_path));
    m_openFailureReported = false;
    return true;
}

void StreamOutput::reportOpenFailure()
{
    // Reported once; lines are lost until the file can be opened again, which every line tries.
    if (m_openFailureReported)
        return;
    m_openFailureReported = true;
    qWarning("%s", qPrintable(cantOpenMessage(m_path, m_device->errorString())));
}

void StreamOutput::writeText(const QString &line)
{
    // One buffer for all lines: the line and its end go out in one write.
    m_buffer.resize(line.size() * 3 + 1);
    char *end = m_encoder.appendToBuffer(m_buffer.data(), line);
    *end++ = '\n';
    m_device->write(m_buffer.constData(), end - m_buffer.constData());
    if (m_file)
        m_file->flush();
}

void StreamOutput::startCompression(const QString &rotated, const QString &compressed)
{
    // A day's log can be large; the output goes on writing while it is compressed.
    if (m_compression.joinable())
        m_compression.join();
    m_compression = std::thread(compressRotatedLog, rotated, compressed);
}

} // namespace Log
