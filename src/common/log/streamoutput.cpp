#include "common/log/streamoutput.h"

#include "common/base/clock.h"
#include "common/base/commonfunctions.h"
#include "common/log/loggercantopenfile.h"
#include "common/log/loglevel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QtDebug>

#include <zlib.h>

#include <cstdio>

namespace Log {

namespace {

constexpr qint64 ChunkSize = 64 * 1024;

QString cantOpenMessage(const QString &path, const QString &error)
{
    return QStringLiteral("Can't open log file for writing: %1, error: %2").arg(path, error);
}

struct ContentCheck
{
    uLong crc = crc32(0L, Z_NULL, 0);
    qint64 size = 0;

    void add(const char *data, qint64 length)
    {
        crc = crc32(crc, reinterpret_cast<const Bytef *>(data), uInt(length));
        size += length;
    }
    bool operator==(const ContentCheck &other) const { return crc == other.crc && size == other.size; }
};

// Writes source as a gzip stream to target; returns what was read, or an error text.
bool deflateFile(QFile &source, QFile &target, ContentCheck *read, QString *error)
{
    z_stream stream {};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        *error = QStringLiteral("deflateInit2 failed");
        return false;
    }
    QByteArray in(ChunkSize, Qt::Uninitialized);
    QByteArray out(ChunkSize, Qt::Uninitialized);
    bool ok = true;
    int flush = Z_NO_FLUSH;
    do {
        const qint64 length = source.read(in.data(), ChunkSize);
        if (length < 0) {
            *error = source.errorString();
            ok = false;
            break;
        }
        read->add(in.constData(), length);
        flush = (length == 0 || source.atEnd()) ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = reinterpret_cast<Bytef *>(in.data());
        stream.avail_in = uInt(length);
        do {
            stream.next_out = reinterpret_cast<Bytef *>(out.data());
            stream.avail_out = uInt(ChunkSize);
            deflate(&stream, flush);
            const qint64 produced = ChunkSize - stream.avail_out;
            if (target.write(out.constData(), produced) != produced) {
                *error = target.errorString();
                ok = false;
                break;
            }
        } while (stream.avail_out == 0);
    } while (ok && flush != Z_FINISH);
    deflateEnd(&stream);
    return ok;
}

// Reads a gzip file to its end; false when it is damaged or holds anything after the stream.
bool inflateFile(QFile &file, ContentCheck *content, QString *error)
{
    z_stream stream {};
    if (inflateInit2(&stream, 15 + 16) != Z_OK) {
        *error = QStringLiteral("inflateInit2 failed");
        return false;
    }
    QByteArray in(ChunkSize, Qt::Uninitialized);
    QByteArray out(ChunkSize, Qt::Uninitialized);
    int result = Z_OK;
    while (result != Z_STREAM_END) {
        const qint64 length = file.read(in.data(), ChunkSize);
        if (length <= 0)
            break;
        stream.next_in = reinterpret_cast<Bytef *>(in.data());
        stream.avail_in = uInt(length);
        while (stream.avail_in > 0 && result != Z_STREAM_END) {
            stream.next_out = reinterpret_cast<Bytef *>(out.data());
            stream.avail_out = uInt(ChunkSize);
            result = inflate(&stream, Z_NO_FLUSH);
            if (result != Z_OK && result != Z_STREAM_END) {
                inflateEnd(&stream);
                *error = QStringLiteral("the compressed file is damaged");
                return false;
            }
            content->add(out.constData(), ChunkSize - stream.avail_out);
        }
    }
    const bool complete = result == Z_STREAM_END && stream.avail_in == 0 && file.atEnd();
    inflateEnd(&stream);
    if (!complete)
        *error = QStringLiteral("the compressed file is incomplete");
    return complete;
}

// Compresses a rotated log beside itself and removes it once the gzip file has been read back whole.
// The gzip file appears under its final name only when it is complete.
void compressRotatedLog(const QString &rotated, const QString &compressed)
{
    const QString partial = compressed + QStringLiteral(".part");
    QString error;
    bool ok = false;
    {
        QFile source(rotated);
        QFile target(partial);
        ContentCheck read;
        ContentCheck written;
        if (!source.open(QIODevice::ReadOnly))
            error = source.errorString();
        else if (!target.open(QIODevice::WriteOnly | QIODevice::Truncate))
            error = target.errorString();
        else if (deflateFile(source, target, &read, &error) && target.flush()) {
            target.close();
            if (target.error() != QFileDevice::NoError)
                error = target.errorString();
            else if (!target.open(QIODevice::ReadOnly))
                error = target.errorString();
            else if (inflateFile(target, &written, &error)) {
                ok = read == written;
                if (!ok)
                    error = QStringLiteral("the compressed file does not match the log");
            }
        }
    }
    if (ok && !QFile::rename(partial, compressed)) {
        ok = false;
        error = QStringLiteral("can't rename %1").arg(partial);
    }
    if (!ok) {
        QFile::remove(partial);
        qWarning(
            "Compressing rotated log %s failed, it is kept uncompressed: %s", qPrintable(rotated), qPrintable(error));
        return;
    }
    QFile::remove(rotated);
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
