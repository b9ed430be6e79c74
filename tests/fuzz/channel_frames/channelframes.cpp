#include "channelframes.h"

#include "common/base/exception.h"
#include "common/communication/basechannel.h"
#include "common/communication/restchannel.h"
#include "common/protocol/rest/FrontendMsg.pb.h"

#include <QIODevice>
#include <QList>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

namespace vek::test {

namespace {

using Chunks = QList<QByteArray>;

// A readable device that hands out exactly what was fed to it, one readyRead per chunk.
class ChunkDevice : public QIODevice
{
public:
    ChunkDevice() { open(QIODevice::ReadWrite | QIODevice::Unbuffered); }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return m_pending.size() + QIODevice::bytesAvailable(); }
    void close() override
    {
        m_pending.clear();
        QIODevice::close();
    }
    void feed(const QByteArray &chunk)
    {
        m_pending += chunk;
        emit readyRead();
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = std::min<qint64>(maxSize, m_pending.size());
        memcpy(data, m_pending.constData(), size_t(n));
        m_pending.remove(0, n);
        return n;
    }
    qint64 writeData(const char *, qint64 size) override { return size; }

private:
    QByteArray m_pending;
};

class DecodingChannel : public communication::BaseChannel
{
public:
    explicit DecodingChannel(ChunkDevice *device)
        : BaseChannel(device, QStringLiteral("fuzz"), [] { return new protocol::FrontendMsg; })
    {
    }
};

QString messageText(google::protobuf::Message *message)
{
    std::unique_ptr<google::protobuf::Message> owned(message);
    return owned ? QString::fromLatin1(QByteArray::fromStdString(owned->SerializeAsString()).toHex()) : "null";
}

// What the base channel queues, and whether it closed its device.
QStringList decodeWithBaseChannel(const Chunks &chunks)
{
    auto *device = new ChunkDevice;
    DecodingChannel channel(device);
    for (const QByteArray &chunk : chunks)
        device->feed(chunk);
    // A length of 0 ends a pass with bytes left in the device; a real device would signal again as more
    // data arrives, so signal until a pass takes nothing.
    for (qint64 left = device->bytesAvailable(); left > 0 && device->isOpen(); left = device->bytesAvailable()) {
        emit device->readyRead();
        if (device->bytesAvailable() == left)
            break;
    }
    QStringList decoded;
    while (google::protobuf::Message *message = channel.takeMessage())
        decoded.append(messageText(message));
    decoded.append(device->isOpen() ? "open" : "closed");
    return decoded;
}

// What successive receives return until the stream ends or a receive throws.
QStringList decodeWithRestChannel(const Chunks &chunks)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return { "socketpair failed" };
    std::thread writer([&] {
        for (const QByteArray &chunk : chunks) {
            for (qsizetype done = 0; done < chunk.size();) {
                const auto n = ::send(fds[1], chunk.constData() + done, size_t(chunk.size() - done), MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                done += n;
            }
        }
        ::shutdown(fds[1], SHUT_WR);
    });
    communication::RestChannel channel(
        fds[0], [] { return static_cast<google::protobuf::Message *>(new protocol::FrontendMsg); });
    QStringList decoded;
    for (;;) {
        try {
            decoded.append(messageText(channel.receive(-1)));
        } catch (const Exception &e) {
            decoded.append(e.message());
            break;
        }
    }
    // The reader may stop before the writer is done (a refused length): let the writer finish.
    ::shutdown(fds[0], SHUT_RDWR);
    writer.join();
    ::close(fds[0]);
    ::close(fds[1]);
    return decoded;
}

// The first byte decides the largest chunk; a small generator cuts the rest of the input.
Chunks cut(const uint8_t *data, size_t size)
{
    if (size == 0)
        return {};
    const uint32_t largest = data[0] % 32 + 1;
    uint32_t state = 0x9E3779B9u ^ data[0];
    Chunks chunks;
    for (size_t offset = 1; offset < size;) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const size_t length = std::min<size_t>(state % largest + 1, size - offset);
        chunks.append(QByteArray(reinterpret_cast<const char *>(data + offset), qsizetype(length)));
        offset += length;
    }
    return chunks;
}

QString compare(const char *channel, const QStringList &whole, const QStringList &chunked)
{
    if (whole == chunked)
        return QString();
    return QStringLiteral("%1: in one piece %2, in chunks %3").arg(channel, whole.join(','), chunked.join(','));
}

} // namespace

QString checkChannelFrames(const uint8_t *data, size_t size)
{
    const Chunks chunks = cut(data, size);
    const Chunks whole { chunks.isEmpty() ? QByteArray()
                                          : QByteArray(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1)) };
    QString error = compare("BaseChannel", decodeWithBaseChannel(whole), decodeWithBaseChannel(chunks));
    if (error.isEmpty())
        error = compare("RestChannel", decodeWithRestChannel(whole), decodeWithRestChannel(chunks));
    return error;
}

} // namespace vek::test
