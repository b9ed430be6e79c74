/*
 * Asks the kernel for the credentials of a socket's peer and passes on the user id only when a
 * complete record came back.
 */
#include "common/platform/peercredentials.h"

#include <sys/socket.h>

namespace vek::platform {

std::optional<uid_t> peerUid(qintptr socketDescriptor)
{
    struct ucred credentials
    {
    };
    socklen_t size = sizeof(credentials);
    if (::getsockopt(int(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0
        || size != sizeof(credentials))
        return std::nullopt;
    return credentials.uid;
}

} // namespace vek::platform
