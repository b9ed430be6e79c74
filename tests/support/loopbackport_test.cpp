/*
 * Checks with real sockets who can bind or connect to a held port. The test takes one port through
 * its states in order: held, shared with a listening server, held again after the server has gone,
 * and released. Bound tries a bind and connectError a connect, and both report the errno.
 */
#include "loopbackport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using vek::test::LoopbackPort;

sockaddr_in loopback(quint16 port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// A socket bound to the port, listening when asked, with SO_REUSEADDR when asked; the errno of a failed bind.
class Bound
{
public:
    // listen runs only after a successful bind, and a failure of either ends up in m_error.
    Bound(quint16 port, bool reuseAddress, bool listening)
        : m_socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        const int on = 1;
        if (reuseAddress)
            ::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const sockaddr_in address = loopback(port);
        if (::bind(m_socket, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0
            || (listening && ::listen(m_socket, 8) != 0))
            m_error = errno;
    }
    ~Bound() { ::close(m_socket); }

    int error() const { return m_error; }

private:
    int m_socket;
    int m_error = 0;
};

// The errno of a connect to the port; 0 when it was taken.
int connectError(quint16 port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    // errno is read before close can change it.
    const int error = ::connect(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 ? 0 : errno;
    ::close(socket);
    return error;
}

} // namespace

TEST(LoopbackPortTest, AHeldPortRefusesConnectsAndIsTakenOnlyByAServerThatSharesIt)
{
    quint16 number = 0;
    {
        const LoopbackPort port;
        number = port.number();
        ASSERT_NE(number, 0);
        EXPECT_EQ(connectError(number), ECONNREFUSED);
        // Linux lets two sockets share a port only when both have SO_REUSEADDR and neither
        // listens; this one lacks the option.
        EXPECT_EQ(Bound(number, false, false).error(), EADDRINUSE);
        {
            // PostgreSQL and nginx bind with SO_REUSEADDR.
            const Bound server(number, true, true);
            EXPECT_EQ(server.error(), 0) << std::strerror(server.error());
            // The kernel completes the connection in the listen backlog, so no accept is needed.
            EXPECT_EQ(connectError(number), 0);
        }
        // The inner scope has closed the server's socket, and the port is back to being held only.
        EXPECT_EQ(connectError(number), ECONNREFUSED);
        EXPECT_EQ(Bound(number, false, false).error(), EADDRINUSE);
    }
    EXPECT_EQ(Bound(number, false, false).error(), 0);
}
