#include "channelframes.h"

#include "common/base/exception.h"
#include "common/communication/basechannel.h"
#include "common/communication/restchannel.h"
#include "common/protocol/rest/FrontendMsg.pb.h"
#include "outputtestutil.h"

#include <QByteArrayView>
#include <QIODevice>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace vek::test {

namespace {

// Views into the fuzzer's input, which outlives every decode of it.
using Chunks = std::vector<QByteArrayView>;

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
    // Like a closed socket, a closed device neither takes in nor announces what arrives later.
    void feed(QByteArrayView chunk)
    {
        if (!isOpen())
            return;
        m_pending.append(chunk);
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

// One thing a decoder produced: a message (its bytes) or what happened instead (a text). Bytes, not text, for
// messages: large frames are common and every input is decoded four times.
struct Outcome
{
    bool isMessage;
    std::string bytes;
    bool operator==(const Outcome &other) const { return isMessage == other.isMessage && bytes == other.bytes; }
};
using Outcomes = std::vector<Outcome>;

Outcome outcome(google::protobuf::Message *message)
{
    std::unique_ptr<google::protobuf::Message> owned(message);
    return owned ? Outcome { true, owned->SerializeAsString() } : Outcome { false, "null" };
}

Outcome event(const QString &text)
{
    return { false, text.toStdString() };
}

QString describe(const Outcomes &outcomes)
{
    QStringList items;
    for (const Outcome &item : outcomes) {
        const QByteArray bytes = QByteArray::fromStdString(item.bytes);
        items.append(item.isMessage ? QString::fromLatin1(bytes.toHex()) : QString::fromUtf8(bytes));
    }
    return items.join(',');
}

// What the base channel queues, and whether it closed its device.
Outcomes decodeWithBaseChannel(const Chunks &chunks)
{
    auto *device = new ChunkDevice;
    DecodingChannel channel(device);
    for (QByteArrayView chunk : chunks)
        device->feed(chunk);
    // A length of 0 ends a pass with bytes left in the device; a real device would signal again as more
    // data arrives, so signal until a pass takes nothing.
    for (qint64 left = device->bytesAvailable(); left > 0 && device->isOpen(); left = device->bytesAvailable()) {
        emit device->readyRead();
        if (device->bytesAvailable() == left)
            break;
    }
    Outcomes decoded;
    while (google::protobuf::Message *message = channel.takeMessage())
        decoded.push_back(outcome(message));
    decoded.push_back(event(device->isOpen() ? "open" : "closed"));
    return decoded;
}

// The bytes RestChannel's reads of the harness socket get: a read finds the next chunk only after one that
// would block and the poll that follows it, and the peer hangs up after the last chunk. Serving them from
// memory keeps an input free of threads, system calls and socket buffer limits.
struct ArrivingChunks
{
    const Chunks *chunks = nullptr;
    size_t next = 0;
    size_t offset = 0;
    bool arrived = true;
};

ArrivingChunks *s_arriving = nullptr;

// One end of a socket pair made once per process. Its reads and polls are served by __wrap_recv and
// __wrap_poll below (without -Wl,--wrap=recv,--wrap=poll, __real_recv and __real_poll are undefined).
int harnessSocket()
{
    static const int socket = [] {
        int fds[2];
        return ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0 ? fds[0] : -1;
    }();
    return socket;
}

ssize_t readArriving(ArrivingChunks &stream, void *buffer, size_t size)
{
    if (stream.next == stream.chunks->size())
        return 0;
    if (!stream.arrived) {
        errno = EAGAIN;
        return -1;
    }
    const QByteArrayView chunk = (*stream.chunks)[stream.next];
    const size_t n = std::min(size, size_t(chunk.size()) - stream.offset);
    memcpy(buffer, chunk.constData() + stream.offset, n);
    stream.offset += n;
    if (stream.offset == size_t(chunk.size())) {
        ++stream.next;
        stream.offset = 0;
        stream.arrived = false;
    }
    return ssize_t(n);
}

// What successive receives return until the stream ends or a receive throws.
Outcomes decodeWithRestChannel(const Chunks &chunks)
{
    if (harnessSocket() < 0)
        return { event("no socket pair") };
    ArrivingChunks stream { &chunks };
    s_arriving = &stream;
    communication::RestChannel channel(
        harnessSocket(), [] { return static_cast<google::protobuf::Message *>(new protocol::FrontendMsg); });
    Outcomes decoded;
    for (;;) {
        try {
            decoded.push_back(outcome(channel.receive(-1)));
        } catch (const Exception &e) {
            decoded.push_back(event(e.message()));
            break;
        }
    }
    s_arriving = nullptr;
    return decoded;
}

// The first byte decides the largest chunk: its low five bits 1 to 32 bytes, scaled by four to the power
// of its top three bits (up to 512 KiB, so that a chunk may exceed the REST channel's 64 KiB reads), and at
// least a 256th of the input, so that a large input is not fed in tens of thousands of pieces. A small
// generator cuts the rest of the input.
Chunks cut(const uint8_t *data, size_t size)
{
    if (size == 0)
        return {};
    const uint32_t largest = std::max((data[0] % 32 + 1) << (data[0] / 32 * 2), int(size / 256));
    uint32_t state = 0x9E3779B9u ^ data[0];
    Chunks chunks;
    chunks.reserve(size / (largest / 2 + 1) + 1);
    for (size_t offset = 1; offset < size;) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const size_t length = std::min<size_t>(state % largest + 1, size - offset);
        chunks.emplace_back(reinterpret_cast<const char *>(data + offset), qsizetype(length));
        offset += length;
    }
    return chunks;
}

QString compare(const char *channel, const Outcomes &whole, const Outcomes &chunked)
{
    if (whole == chunked)
        return QString();
    return QStringLiteral("%1: in one piece %2, in chunks %3").arg(channel, describe(whole), describe(chunked));
}

} // namespace

QString checkChannelFrames(const uint8_t *data, size_t size)
{
    const QtMessageCollector qtMessages;
    const Chunks chunks = cut(data, size);
    const Chunks whole = chunks.empty()
        ? Chunks()
        : Chunks { QByteArrayView(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1)) };
    QString error = compare("BaseChannel", decodeWithBaseChannel(whole), decodeWithBaseChannel(chunks));
    if (error.isEmpty())
        error = compare("RestChannel", decodeWithRestChannel(whole), decodeWithRestChannel(chunks));
    // A warning here is a misuse of a device (a read after close), repeated by every later input.
    const QStringList warnings = qtMessages.messages(QtWarningMsg) + qtMessages.messages(QtCriticalMsg);
    if (error.isEmpty() && !warnings.isEmpty())
        error = QStringLiteral("Qt warned: %1").arg(warnings.join(','));
    return error;
}

} // namespace vek::test

extern "C" ssize_t __real_recv(int socket, void *buffer, size_t size, int flags);
extern "C" int __real_poll(pollfd *entries, nfds_t count, int msecs);

extern "C" ssize_t __wrap_recv(int socket, void *buffer, size_t size, int flags)
{
    using namespace vek::test;
    if (s_arriving && socket == harnessSocket())
        return readArriving(*s_arriving, buffer, size);
    return __real_recv(socket, buffer, size, flags);
}

extern "C" int __wrap_poll(pollfd *entries, nfds_t count, int msecs)
{
    using namespace vek::test;
    if (!s_arriving || count != 1 || entries[0].fd != harnessSocket())
        return __real_poll(entries, count, msecs);
    // The next chunk arrives while the channel waits.
    s_arriving->arrived = true;
    entries[0].revents = short(entries[0].events & POLLIN);
    return 1;
}
