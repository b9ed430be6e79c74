/*
 * Reserves a loopback port for the lifetime of the object by keeping a bound TCP socket open.
 */
#include "loopbackport.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vek::test {

LoopbackPort::LoopbackPort()
{
    m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // The port stays zero, which asks the kernel for a free one; getsockname then writes the
    // choice back into this structure.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_socket < 0 || ::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
        || ::bind(m_socket, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0
        || ::getsockname(m_socket, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        // errno is saved before close can change it. The destructor does not run when the
        // constructor throws, so the socket is closed here.
        const int error = errno;
        if (m_socket >= 0)
            ::close(m_socket);
        throw std::runtime_error(std::string("no loopback port can be held: ") + std::strerror(error));
    }
    m_number = ntohs(address.sin_port);
}

LoopbackPort::~LoopbackPort()
{
    ::close(m_socket);
}

} // namespace vek::test
