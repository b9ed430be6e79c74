#include "common/communication/restchannel.h"

#include "common/base/basethread.h"
#include "common/base/exception.h"
#include "common/communication/frame.h"
#include "common/protocol/rest/parsechecked.h"

#include <QElapsedTimer>
#include <QThread>

#include <google/protobuf/message.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>

namespace vek::communication {

namespace {

const QString Disconnected = QStringLiteral("Channel is disconnected");

// Results of waitForSocket and socketError.
constexpr int Failed = -1;
constexpr int HungUp = -2;
constexpr int WouldBlock = -3;

// The payload buffer starts at this size and grows with the bytes that arrived, never to the length a
// peer announced.
constexpr qsizetype ReadChunk = 64 * 1024;
// The pause after a write that would block.
constexpr unsigned long WriteBlockedPauseMs = 5000;

bool stopRequested()
{
    return isCurrentWorkInterrupted();
}

// Classifies a read or write that moved no bytes.
int socketError(qint64 result, QString &error)
{
    if (result == 0) {
        error = Disconnected;
        return HungUp;
    }
    const int code = errno;
    if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR)
        return WouldBlock;
    error = QStringLiteral("Channel failed with error %1").arg(qt_error_string(code));
    return Failed;
}

bool expired(const QElapsedTimer &clock, int msecs)
{
    return msecs >= 0 && clock.elapsed() > msecs;
}

} // namespace

RestChannel::RestChannel(qintptr socket, Factory factory)
    : m_socket(socket)
    , m_factory(factory)
{
    int on = 1;
    ::ioctl(int(m_socket), FIONBIO, &on);
}

RestChannel::~RestChannel() = default;

int RestChannel::waitForSocket(short events, QString &error) const
{
    pollfd entry { int(m_socket), events, 0 };
    const int result = ::poll(&entry, 1, channelPollPeriod());
    if (result < 0) {
        if (errno == EINTR)
            return 0;
        error = qt_error_string(errno);
        return Failed;
    }
    if (result > 0 && (entry.revents & (POLLERR | POLLHUP | POLLNVAL))) {
        error = Disconnected;
        return HungUp;
    }
    return result;
}

google::protobuf::Message *RestChannel::receive(int msecs)
{
    QElapsedTimer clock;
    clock.start();
    unsigned char header[FrameHeaderSize];
    qsizetype headerBytes = 0;
    bool payloadDue = false;
    quint32 length = 0;
    QByteArray payload;
    QString error;
    // A read goes straight to the non-blocking socket, as the bytes are usually there already; only after
    // one that would block does the cycle wait for the socket first. A poll that reports a hang-up goes on
    // to read as well, so either way the read decides.
    bool waitFirst = false;

    for (;;) {
        if (stopRequested())
            return nullptr;
        const int ready = waitFirst ? waitForSocket(POLLIN | POLLPRI, error) : 1;
        if (ready == Failed)
            break;
        if (ready != 0) {
            qint64 result;
            if (!payloadDue) {
                result = ::recv(int(m_socket), header + headerBytes, FrameHeaderSize - headerBytes, 0);
                if (result > 0)
                    headerBytes += result;
            } else {
                const qsizetype have = payload.size();
                // Grown only once full: to one piece, then to twice what arrived, never past the frame.
                // Reserved exactly, as QByteArray's own growth would round a piece up to twice its size.
                if (payload.capacity() <= have)
                    payload.reserve(std::min<qsizetype>(qsizetype(length), std::max(2 * have, ReadChunk)));
                const qsizetype want = std::min<qsizetype>(qsizetype(length), payload.capacity()) - have;
                payload.resize(have + want);
                m_peakPayloadCapacity = std::max(m_peakPayloadCapacity, payload.capacity());
                result = ::recv(int(m_socket), payload.data() + have, size_t(want), 0);
                payload.resize(have + std::max<qint64>(result, 0));
            }
            waitFirst = result <= 0;
            if (result <= 0) {
                if (socketError(result, error) != WouldBlock)
                    break;
            } else if (!payloadDue && headerBytes == qsizetype(FrameHeaderSize)) {
                length = decodeFrameLength(header);
                // A peer must not make the core hold an unbounded frame; nothing more is read.
                if (length >= MaxFrameLength)
                    throw Exception(QStringLiteral("Invalid length of payload received"));
                payloadDue = true;
            } else if (payloadDue && payload.size() == qsizetype(length)) {
                std::unique_ptr<google::protobuf::Message> message(m_factory());
                if (!protocol::parseChecked(*message, payload.constData(), size_t(payload.size())))
                    return nullptr;
                return message.release();
            }
        }
        if (expired(clock, msecs))
            return nullptr;
    }
    if (error.isEmpty())
        return nullptr;
    throw Exception(error);
}

bool RestChannel::send(google::protobuf::Message *message, int msecs)
{
    if (!message)
        throw Exception(QStringLiteral("Message invalid"));
    QByteArray frame;
    {
        std::unique_ptr<google::protobuf::Message> owned(message);
        const size_t size = owned->ByteSizeLong();
        frame.resize(qsizetype(FrameHeaderSize + size));
        encodeFrameLength(quint32(size), reinterpret_cast<unsigned char *>(frame.data()));
        owned->SerializePartialToArray(frame.data() + FrameHeaderSize, int(size));
    }

    QElapsedTimer clock;
    clock.start();
    qsizetype offset = 0;
    QString error;
    // As in receive: the first write goes straight to the socket; one that would block makes the cycle
    // wait for the socket, and only a write that would block after that wait pauses.
    bool waitFirst = false;
    for (;;) {
        // An incomplete frame is not a reply: the caller must learn that it was not sent.
        if (stopRequested())
            return false;
        const int ready = waitFirst ? waitForSocket(POLLOUT, error) : 1;
        if (ready == Failed)
            break;
        if (ready != 0) {
            if (offset == qsizetype(FrameHeaderSize) && frame.size() == offset) {
                // An empty payload: the zero-byte write of nothing counts as a closed peer.
                error = Disconnected;
                break;
            }
            const qint64 result
                = ::send(int(m_socket), frame.constData() + offset, size_t(frame.size() - offset), MSG_NOSIGNAL);
            if (result > 0) {
                offset += result;
                if (offset == frame.size() && offset > qsizetype(FrameHeaderSize))
                    return true;
            } else if (socketError(result, error) == WouldBlock) {
                if (waitFirst)
                    QThread::msleep(WriteBlockedPauseMs);
                waitFirst = true;
            } else {
                break;
            }
        }
        if (expired(clock, msecs))
            return false;
    }
    if (error.isEmpty())
        return false;
    throw Exception(error);
}

void RestChannel::close(int msecs)
{
    if (m_socket < 0)
        return;
    if (msecs == -1)
        msecs = defaultChannelTimeout();
    QElapsedTimer clock;
    clock.start();
    ::shutdown(int(m_socket), SHUT_WR);

    // Unread input would make the close reset the connection and the peer lose the last reply.
    qint64 lastRead = 0;
    for (;;) {
        pollfd entry { int(m_socket), POLLIN | POLLPRI, 0 };
        const int ready = ::poll(&entry, 1, channelPollPeriod());
        // A peer that hung up or failed has nothing left to drain.
        if (ready > 0 && (entry.revents & (POLLERR | POLLHUP | POLLNVAL)))
            break;
        if (ready > 0) {
            char byte;
            lastRead = ::recv(int(m_socket), &byte, 1, 0);
        }
        if (expired(clock, msecs) || lastRead <= 0 || stopRequested())
            break;
    }
    ::close(int(m_socket));
    m_socket = -1;
}

QString RestChannel::peerName() const
{
    sockaddr_storage address {};
    socklen_t size = sizeof(address);
    if (::getpeername(int(m_socket), reinterpret_cast<sockaddr *>(&address), &size) != 0
        || address.ss_family != AF_INET)
        return QString();
    const auto *ipv4 = reinterpret_cast<const sockaddr_in *>(&address);
    const auto *bytes = reinterpret_cast<const unsigned char *>(&ipv4->sin_addr.s_addr);
    // Asked once per REST request: formatted with QString::arg (or inet_ntop's printf) this cost a fifth
    // of the back end's own instructions per request (bench/frontend/run.sh).
    char text[sizeof "255.255.255.255:65535"];
    char *const last = text + sizeof text;
    char *end = text;
    for (int i = 0; i < 4; ++i) {
        end = std::to_chars(end, last, bytes[i]).ptr;
        // Always room: the buffer holds the longest address. The check lets the compiler see that too.
        if (end != last)
            *end++ = i < 3 ? '.' : ':';
    }
    end = std::to_chars(end, last, ntohs(ipv4->sin_port)).ptr;
    return QString::fromLatin1(text, end - text);
}

} // namespace vek::communication
