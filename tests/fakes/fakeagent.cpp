/*
 * Plays the agent's end of a framed protobuf connection over one blocking socket. A static connect
 * function wraps a fresh descriptor, send writes each message as a length header plus payload, and
 * receive reads a header, then as many bytes as it announces, and parses them. Read limits come
 * from a poll before each recv, those on connecting and writing from a socket option. The free
 * functions at the end build the messages that tests pass to send.
 */
#include "fakes/fakeagent.h"

#include "common/communication/frame.h"
#include "common/protocol/rest/parsechecked.h"

#include <QDeadlineTimer>
#include <QFile>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace vek::test {

namespace {

constexpr int WaitLimitMs = 30000;

// Connects and sends give up after the limit instead of blocking on a server that takes or reads no more.
void limitWaits(int fd)
{
    // Whole seconds: 30000 / 1000 gives 30. A limit under 1000 would round down to 0, which the
    // socket option takes as no limit at all.
    const timeval limit { WaitLimitMs / 1000, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
}

sockaddr_in ipv4(const QHostAddress &address, quint16 port)
{
    sockaddr_in result {};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr.s_addr = htonl(address.toIPv4Address());
    return result;
}

QByteArray frameOf(const google::protobuf::Message &message)
{
    // The partial form skips the check for required fields, so a test can also send a message that
    // lacks some.
    const std::string payload = message.SerializePartialAsString();
    return frameHeader(quint32(payload.size())) + QByteArray::fromStdString(payload);
}

// True as well when the peer has closed or the socket has failed, since poll reports those too;
// the recv that follows tells them apart. A negative timeout waits without end.
bool waitReadable(int fd, int timeoutMs)
{
    pollfd entry { fd, POLLIN, 0 };
    int ready;
    do
        ready = ::poll(&entry, 1, timeoutMs);
    while (ready < 0 && errno == EINTR);
    return ready > 0;
}

} // namespace

FakeAgent::FakeAgent(int fd)
    : m_fd(fd)
{
}

FakeAgent::~FakeAgent()
{
    close();
}

std::unique_ptr<FakeAgent> FakeAgent::connectTcp(quint16 port, const QHostAddress &server, const QHostAddress &from)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    // Owned from here on, so each early return below closes the descriptor through the destructor.
    std::unique_ptr<FakeAgent> agent(new FakeAgent(fd));
    limitWaits(fd);
    if (!from.isNull()) {
        const sockaddr_in local = ipv4(from, 0);
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof(local)) != 0)
            return nullptr;
    }
    // Small frames go out at once, as an agent's would, instead of waiting for the acknowledgement of the last.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    const sockaddr_in remote = ipv4(server, port);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&remote), sizeof(remote)) != 0)
        return nullptr;
    return agent;
}

std::unique_ptr<FakeAgent> FakeAgent::connectLocal(const QString &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    std::unique_ptr<FakeAgent> agent(new FakeAgent(fd));
    limitWaits(fd);
    // Zeroed first, so that a null byte follows the copied path; the length check keeps room for
    // it. With a 108-byte sun_path, as on Linux, 107 bytes is the longest path that passes.
    sockaddr_un remote {};
    remote.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    if (size_t(native.size()) >= sizeof(remote.sun_path))
        return nullptr;
    std::memcpy(remote.sun_path, native.constData(), size_t(native.size()));
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&remote), sizeof(remote)) != 0)
        return nullptr;
    return agent;
}

QString FakeAgent::tcpAgentId() const
{
    sockaddr_in local {};
    socklen_t size = sizeof(local);
    if (::getsockname(m_fd, reinterpret_cast<sockaddr *>(&local), &size) != 0)
        return {};
    return QStringLiteral("%1:%2")
        .arg(QHostAddress(ntohl(local.sin_addr.s_addr)).toString())
        .arg(ntohs(local.sin_port));
}

bool FakeAgent::send(const protocol::AgentMsg &message)
{
    return send(std::vector<protocol::AgentMsg> { message });
}

bool FakeAgent::send(const std::vector<protocol::AgentMsg> &messages)
{
    return send(messages, {});
}

bool FakeAgent::send(const std::vector<protocol::AgentMsg> &messages, const QByteArray &raw)
{
    QByteArray bytes;
    for (const auto &message : messages)
        bytes += frameOf(message);
    bytes += raw;
    qsizetype done = 0;
    while (done < bytes.size()) {
        // A write may take just part of the buffer, so the loop goes on from what is done.
        // MSG_NOSIGNAL turns a connection closed by the server into a false return instead of a
        // SIGPIPE that would end the test process.
        const auto written = ::send(m_fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (written <= 0)
            return false;
        done += written;
    }
    return true;
}

bool FakeAgent::readExactly(char *data, size_t size, int timeoutMs)
{
    // One deadline covers all the pieces, so a peer that trickles bytes cannot stretch the wait. A
    // size of 0 succeeds without touching the socket, which is how an empty payload is read.
    const QDeadlineTimer deadline(timeoutMs);
    size_t done = 0;
    while (done < size) {
        if (!waitReadable(m_fd, int(deadline.remainingTime())))
            return false;
        const auto n = ::recv(m_fd, data + done, size - done, 0);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

std::optional<protocol::CoreMsg> FakeAgent::receive(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    unsigned char header[communication::FrameHeaderSize];
    if (!readExactly(reinterpret_cast<char *>(header), sizeof(header), timeoutMs))
        return std::nullopt;
    const quint32 length = communication::decodeFrameLength(header);
    std::string payload(length, '\0');
    // The payload gets what the header left of the time: with 1000 ms and a header after 300 ms,
    // 700 ms remain.
    if (!readExactly(payload.data(), length, int(deadline.remainingTime())))
        return std::nullopt;
    protocol::CoreMsg message;
    if (!protocol::parseChecked(message, payload.data(), payload.size()))
        return std::nullopt;
    return message;
}

bool FakeAgent::waitForClose(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    char buffer[4096];
    while (waitReadable(m_fd, int(deadline.remainingTime()))) {
        // Data still unread comes before the end of the stream, so it is drained here and lost to
        // a later receive. An error such as a reset counts as closed.
        const auto n = ::recv(m_fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
            return true;
    }
    return false;
}

void FakeAgent::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // Makes a second close harmless, as the destructor calls this again after an explicit one.
    m_fd = -1;
}

QByteArray frameHeader(quint32 length)
{
    unsigned char header[communication::FrameHeaderSize];
    communication::encodeFrameLength(length, header);
    return QByteArray(reinterpret_cast<const char *>(header), sizeof(header));
}

protocol::AgentMsg controlHello(const std::vector<protocol::AgentMsg_Engine> &engines)
{
    protocol::AgentMsg message;
    auto *control = message.mutable_hello()->mutable_control();
    for (const auto &engine : engines)
        *control->add_engine() = engine;
    return message;
}

protocol::AgentMsg dataHello(const std::string &requestId)
{
    protocol::AgentMsg message;
    message.mutable_hello()->mutable_data()->set_id(requestId);
    return message;
}

protocol::AgentMsg_Engine engineRecord(const FakeEngine &engine)
{
    protocol::AgentMsg_Engine record;
    record.set_id(engine.first);
    record.set_engine_version("1");
    record.set_engine_name(engine.first);
    record.set_def_time(0);
    record.set_database_version("1");
    record.set_type(engine.second);
    return record;
}

protocol::AgentMsg_Status agentStatus(const std::string &os, const std::vector<FakeEngine> &engines, int issues)
{
    protocol::AgentMsg_Status status;
    status.set_cpu(1);
    status.set_ram(1);
    status.set_load(0);
    status.set_freespace(1);
    status.set_os(os);
    status.set_available_ram(1);
    status.set_total_disk_space(1);
    status.set_uptime(1);
    for (const auto &engine : engines)
        *status.add_engine() = engineRecord(engine);
    for (int i = 0; i < issues; ++i) {
        auto *issue = status.add_issue();
        issue->set_severity(protocol::AgentMsg_Issue_IssueSeverity_WARNING);
        issue->set_description("issue");
    }
    return status;
}

protocol::AgentMsg statusMessage(const protocol::AgentMsg_Status &status)
{
    protocol::AgentMsg message;
    *message.mutable_status() = status;
    return message;
}

protocol::AgentMsg resultMessage(const std::string &taskId, const std::string &content)
{
    protocol::AgentMsg message;
    message.mutable_result()->set_task_id(taskId);
    // Without content the send_file part stays unset and the result carries just the task id.
    if (!content.empty()) {
        auto *sendFile = message.mutable_result()->mutable_send_file();
        sendFile->set_result(true);
        sendFile->mutable_body()->set_last_chunk(true);
        sendFile->mutable_body()->set_data(content);
    }
    return message;
}

protocol::AgentMsg engineCrashed(const std::string &engineId)
{
    protocol::AgentMsg message;
    message.mutable_event()->mutable_engine_crashed()->set_engine_id(engineId);
    return message;
}

protocol::AgentMsg engineTimedOut(const std::string &engineId)
{
    protocol::AgentMsg message;
    message.mutable_event()->mutable_engine_timedout()->set_engine_id(engineId);
    return message;
}

protocol::AgentMsg merged(const std::vector<protocol::AgentMsg> &parts)
{
    protocol::AgentMsg message;
    // Repeated fields are appended and scalars set in a later part win: two status messages with
    // one engine each give one status with two engines and the last one's cpu.
    for (const auto &part : parts)
        message.MergeFrom(part);
    return message;
}

} // namespace vek::test
