#pragma once

#include "common/protocol/rest/AgentMsg.pb.h"
#include "common/protocol/rest/CoreMsg.pb.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vek::test {

// A scan agent stand-in on the agent protocol, over TCP or the local socket: writes AgentMsg frames and reads
// CoreMsg frames. Plain blocking sockets, so that it needs no event loop and works beside a server that runs
// on the test's own thread; a connect or send that the server leaves waiting fails after 30 s.
class FakeAgent
{
public:
    // Null when the connection cannot be made. `from` binds the agent's end first (another loopback address).
    static std::unique_ptr<FakeAgent> connectTcp(
        quint16 port, const QHostAddress &server = QHostAddress::LocalHost, const QHostAddress &from = {});
    static std::unique_ptr<FakeAgent> connectLocal(const QString &path);
    ~FakeAgent();
    FakeAgent(const FakeAgent &) = delete;
    FakeAgent &operator=(const FakeAgent &) = delete;

    // The server's name for a TCP agent: its address and port as the server sees them.
    QString tcpAgentId() const;

    // Each message as one frame; several go out in one write, so the server reads them together.
    bool send(const protocol::AgentMsg &message);
    bool send(const std::vector<protocol::AgentMsg> &messages);
    // The frames, then raw bytes (a broken frame, say), all in one write.
    bool send(const std::vector<protocol::AgentMsg> &messages, const QByteArray &raw);
    // The next message from the server; nothing on time-out, on a broken frame or when the server closed.
    std::optional<protocol::CoreMsg> receive(int timeoutMs);
    // Whether the server closes the connection within the time, reading past whatever it still sends.
    bool waitForClose(int timeoutMs);
    void close();

private:
    explicit FakeAgent(int fd);
    bool readExactly(char *data, size_t size, int timeoutMs);

    int m_fd;
};

// What a test knows of one engine: its id and type (1 anti-malware).
using FakeEngine = std::pair<std::string, unsigned>;

// The length field of a frame of that many bytes, without its payload.
QByteArray frameHeader(quint32 length);

// Messages with every required field set.
protocol::AgentMsg controlHello(const std::vector<protocol::AgentMsg_Engine> &engines = {});
protocol::AgentMsg dataHello(const std::string &requestId);
protocol::AgentMsg_Engine engineRecord(const FakeEngine &engine);
protocol::AgentMsg_Status agentStatus(
    const std::string &os = "Linux", const std::vector<FakeEngine> &engines = {}, int issues = 0);
protocol::AgentMsg statusMessage(const protocol::AgentMsg_Status &status = agentStatus());
// A file-send result; content, when given, goes into its bytes field (scanned data).
protocol::AgentMsg resultMessage(const std::string &taskId, const std::string &content = {});
protocol::AgentMsg engineCrashed(const std::string &engineId);
protocol::AgentMsg engineTimedOut(const std::string &engineId);
// The parts of the given messages in one message.
protocol::AgentMsg merged(const std::vector<protocol::AgentMsg> &parts);

} // namespace vek::test
