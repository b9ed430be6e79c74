/*
 * Opens zip archives for reading and tells a valid archive without entries apart from one that
 * cannot be opened. QuaZip is tried first in both overloads; only when it refuses are the raw
 * bytes at the end of the file or device searched for an end record.
 */
#include "common/update/ziparchive.h"

#include <QFile>
#include <QtEndian>

#include <quazip/quazip.h>

namespace vek::update {

namespace {

constexpr qint64 EndRecordSize = 22;
constexpr qint64 MaxCommentSize = 0xFFFF;

// True when the file ends in an end-of-central-directory record (with its comment) that lists no entries.
bool isEmptyZip(QIODevice &file)
{
    if (!file.isOpen() || file.size() < EndRecordSize)
        return false;
    // The record may be followed by a comment of up to 65535 bytes, so at most the last 65557
    // bytes can matter.
    const qint64 tailSize = qMin(file.size(), EndRecordSize + MaxCommentSize);
    if (!file.seek(file.size() - tailSize))
        return false;
    const QByteArray tail = file.read(tailSize);
    if (tail.size() != tailSize)
        return false;
    const auto *bytes = reinterpret_cast<const uchar *>(tail.constData());
    for (qint64 at = tailSize - EndRecordSize; at >= 0; --at) {
        if (qFromLittleEndian<quint32>(bytes + at) != 0x06054b50u)
            continue;
        const quint16 commentSize = qFromLittleEndian<quint16>(bytes + at + 20);
        // A real record's comment ends exactly at the end of the file; signature bytes that merely
        // occur inside a comment normally fail this, and the search goes on towards the front.
        if (at + EndRecordSize + commentSize != tailSize)
            continue;
        return qFromLittleEndian<quint16>(bytes + at + 8) == 0 && qFromLittleEndian<quint16>(bytes + at + 10) == 0
            && qFromLittleEndian<quint32>(bytes + at + 12) == 0;
    }
    return false;
}

} // namespace

ZipOpenResult openZipForReading(QuaZip &zip, const QString &path)
{
    if (zip.open(QuaZip::mdUnzip))
        return ZipOpenResult::Opened;
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && isEmptyZip(file) ? ZipOpenResult::Empty : ZipOpenResult::Failed;
}

ZipOpenResult openZipForReading(QuaZip &zip, QIODevice &device)
{
    zip.setIoDevice(&device);
    zip.setAutoClose(false);
    if (zip.open(QuaZip::mdUnzip))
        return ZipOpenResult::Opened;
    return isEmptyZip(device) ? ZipOpenResult::Empty : ZipOpenResult::Failed;
}

} // namespace vek::update
