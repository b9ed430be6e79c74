/*
 * Builds connected socket pairs for channel tests: a channel around the accepted end and a bare Qt
 * socket at the other. One template does the connecting and accepting, the TCP and local variants
 * supply the server and the connect call, and a list of named makers lets a test run over both.
 */
#pragma once

#include "common/communication/localchannel.h"
#include "common/communication/tcpchannel.h"
#include "common/protocol/rest/FrontendMsg.pb.h"
#include "tempdir.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <string>

namespace vek::test {

inline google::protobuf::Message *newFrontendMsg()
{
    return new protocol::FrontendMsg;
}

// A channel on one end of a connected loopback pair and the bare socket at the other end.
struct ChannelPair
{
    communication::BaseChannel *channel = nullptr;
    QIODevice *peer = nullptr;

    ChannelPair() = default;
    // Empties the source, whose destructor then deletes null pointers. Declaring the move also
    // disables copying, which would delete both objects twice.
    ChannelPair(ChannelPair &&other) noexcept
        : channel(std::exchange(other.channel, nullptr))
        , peer(std::exchange(other.peer, nullptr))
    {
    }
    ~ChannelPair()
    {
        delete channel;
        delete peer;
    }
};

// Connects a new peer socket to the listening server and wraps the accepted end in a channel.
template <class Channel, class Socket, class Server, class Connect>
ChannelPair acceptedPair(Server &server, Connect connectPeer)
{
    auto *peer = new Socket;
    connectPeer(*peer);
    EXPECT_TRUE(peer->waitForConnected(5000));
    EXPECT_TRUE(server.waitForNewConnection(5000));
    Socket *accepted = server.nextPendingConnection();
    // The server is a local variable of the calling function and the parent of this socket; still
    // attached, the socket would be deleted on return while the channel uses it.
    accepted->setParent(nullptr);
    ChannelPair pair;
    pair.channel = new Channel(accepted, &newFrontendMsg);
    pair.peer = peer;
    return pair;
}

template <class Channel = communication::TcpChannel> ChannelPair tcpChannelPair()
{
    QTcpServer server;
    EXPECT_TRUE(server.listen(QHostAddress::LocalHost));
    return acceptedPair<Channel, QTcpSocket>(
        server, [&](QTcpSocket &peer) { peer.connectToHost(QHostAddress::LocalHost, server.serverPort()); });
}

inline ChannelPair localChannelPair()
{
    // Directory and server both go away on return, which an established connection survives.
    TempDir dir;
    QLocalServer server;
    EXPECT_TRUE(server.listen(dir.filePath("channel")));
    return acceptedPair<communication::LocalChannel, QLocalSocket>(
        server, [&](QLocalSocket &peer) { peer.connectToServer(server.fullServerName()); });
}

struct ChannelPairMaker
{
    std::string name;
    std::function<ChannelPair()> make;
};

inline std::vector<ChannelPairMaker> channelPairMakers()
{
    return { { "tcp", &tcpChannelPair<> }, { "local", &localChannelPair } };
}

} // namespace vek::test
