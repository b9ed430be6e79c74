/*
 * Replaces a finished log with a gzip copy that has been proved equal to it. compressRotatedLog()
 * drives the work: deflateFile() writes a partial file and tallies the bytes it read,
 * inflateFile() unpacks that file and tallies what comes out, and only equal tallies lead to the
 * rename and then to the removal of the log.
 */
#include "common/log/logcompression.h"

#include <QFile>
#include <QtDebug>

#include <zlib.h>

namespace Log {

namespace {

constexpr qint64 ChunkSize = 64 * 1024;

// A running checksum and byte count, so two contents can be compared without holding either in
// memory. Chunk boundaries do not matter, which is needed because reading and unpacking cut the
// data differently.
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
    // Adding 16 to the window bits of 15 selects the gzip wrapper instead of the zlib one;
    // inflateInit2() must be given the same sum.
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
        // A log of 100 KiB is read as 65536 bytes without flushing, then 36864 bytes with
        // Z_FINISH. The test for length 0 also ends an empty log, which becomes a valid gzip file
        // without content.
        flush = (length == 0 || source.atEnd()) ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = reinterpret_cast<Bytef *>(in.data());
        stream.avail_in = uInt(length);
        // A full output buffer may mean that more is pending, so deflate() is called again until
        // it leaves room. Moving on earlier would overwrite next_in with input still unused.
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
        // One input chunk can unpack to many output buffers. Stopping at the stream's end leaves
        // any further bytes counted in avail_in for the final test.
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
    // Extra bytes may sit in the buffer or still in the file, so both are tested. An empty file
    // leaves result at Z_OK and fails.
    const bool complete = result == Z_STREAM_END && stream.avail_in == 0 && file.atEnd();
    inflateEnd(&stream);
    if (!complete)
        *error = QStringLiteral("the compressed file is incomplete");
    return complete;
}

} // namespace

bool compressRotatedLog(const QString &rotated, const QString &compressed)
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
            // Closing can still meet a write error, so the error state is checked before the file
            // is reopened for reading.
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
    // Both files are closed by the end of the block above. QFile::rename() does not overwrite, so
    // an existing file of the final name makes this fail and the log is kept.
    if (ok && !QFile::rename(partial, compressed)) {
        ok = false;
        error = QStringLiteral("can't rename %1").arg(partial);
    }
    if (!ok) {
        QFile::remove(partial);
        qWarning(
            "Compressing rotated log %s failed, it is kept uncompressed: %s", qPrintable(rotated), qPrintable(error));
        return false;
    }
    QFile::remove(rotated);
    return true;
}

} // namespace Log
