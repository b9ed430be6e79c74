/*
 * Answers framed protobuf requests on a loopback port with one reply frame that is built once and
 * shared by all connections. serveReference opens the listener, announces readiness, then hands
 * control to serveEpoll or servePool, neither of which returns. Both take a frame as a length
 * header followed by that many payload bytes, answer, shut down their sending side and keep
 * reading until the peer is done before closing.
 */
#include "reference.h"

#include "common/communication/frame.h"
#include "common/protocol/rest/BackendMsg.pb.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

using vek::communication::FrameHeaderSize;

std::string replyFrame()
{
    vek::protocol::BackendMsg message;
    message.mutable_response()->set_code(200);
    message.mutable_response()->set_body("ok");
    return frameOf(message);
}

// Returns the listening descriptor, or -1 after printing the error. The epoll loop needs
// nonBlocking, because it accepts until the call fails; the pool's accepting thread wants the call
// to block.
int listenOn(quint16 port, bool nonBlocking)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 1024) != 0) {
        std::perror("reference listener");
        return -1;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &one, sizeof one);
    return fd;
}

// Needs at least FrameHeaderSize bytes in the string; callers make sure of that first.
quint32 frameLength(const std::string &bytes)
{
    return vek::communication::decodeFrameLength(reinterpret_cast<const unsigned char *>(bytes.data()));
}
int serveEpoll(int listener, const std::string &reply)
{
    struct Connection
    {
        std::string bytes;
        bool answered = false;
    };
    std::map<int, Connection> connections;
    const int poller = ::epoll_create1(0);
    epoll_event event {};
    // Level-triggered: input left over after one 4096-byte recv is reported again by the next
    // wait, so one read per event is enough.
    event.events = EPOLLIN;
    event.data.fd = listener;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);
    epoll_event ready[64];
    char buffer[4096];
    for (;;) {
        const int count = ::epoll_wait(poller, ready, 64, -1);
        for (int i = 0; i < count; ++i) {
            const int fd = ready[i].data.fd;
            if (fd == listener) {
                int accepted;
                // Takes every pending connection, ending when the non-blocking listener has none
                // left. A blocking one would stall all connections here.
                while ((accepted = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
                    connections[accepted];
                    event.data.fd = accepted;
                    ::epoll_ctl(poller, EPOLL_CTL_ADD, accepted, &event);
                }
                continue;
            }
            Connection &connection = connections[fd];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            // Once answered, further input is read and dropped, so the connection stays only until
            // the peer closes.
            if (n > 0 && !connection.answered) {
                connection.bytes.append(buffer, size_t(n));
                // The header must be complete before its length can be decoded. A length of 10 is
                // answered once FrameHeaderSize + 10 bytes have gathered, over however many reads.
                if (connection.bytes.size() >= FrameHeaderSize
                    && connection.bytes.size() >= FrameHeaderSize + frameLength(connection.bytes)) {
                    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                    ::shutdown(fd, SHUT_WR);
                    connection.answered = true;
                }
            } else if (n == 0 || (n < 0 && errno != EAGAIN)) {
                ::close(fd);
                // The system can reuse the descriptor number, and a stale entry would pass its
                // bytes and answered flag to the next connection.
                connections.erase(fd);
            }
        }
    }
}

// Reads exactly size bytes, waiting when none are there.
bool readExactly(int fd, char *data, size_t size)
{
    size_t have = 0;
    while (have < size) {
        const ssize_t n = ::recv(fd, data + have, size - have, 0);
        if (n > 0) {
            have += size_t(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd entry { fd, POLLIN, 0 };
            ::poll(&entry, 1, 1000);
        } else {
            return false;
        }
    }
    return true;
}

void answerBlocking(int fd, const std::string &reply)
{
    // Non-blocking mode makes recv fail with EAGAIN when nothing is there, which sends readExactly
    // into poll.
    int on = 1;
    ::ioctl(fd, FIONBIO, &on);
    sockaddr_storage peer {};
    socklen_t peerSize = sizeof peer;
    ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerSize);
    std::string head(FrameHeaderSize, '\0');
    if (readExactly(fd, head.data(), FrameHeaderSize)) {
        std::string payload(frameLength(head), '\0');
        if (payload.size() < (1u << 20) && readExactly(fd, payload.data(), payload.size()))
            ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    ::shutdown(fd, SHUT_WR);
    // Drains until the peer closes, an error occurs or a second passes without input. Closing with
    // unread bytes can reset the connection and lose the reply.
    for (;;) {
        pollfd entry { fd, POLLIN, 0 };
        const int result = ::poll(&entry, 1, 1000);
        char byte;
        if (result <= 0 || (entry.revents & (POLLERR | POLLHUP)) || ::recv(fd, &byte, 1, 0) <= 0)
            break;
    }
    ::close(fd);
}

int servePool(int listener, const std::string &reply)
{
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<int> queue;
    // Workers inside wait; like the queue, read and changed only under the mutex.
    int idle = 0;
    const auto work = [&] {
        std::unique_lock lock(mutex);
        for (;;) {
            if (!queue.empty()) {
                const int fd = queue.front();
                queue.pop_front();
                // Released while answering, so that other workers and the accepting thread can
                // reach the queue.
                lock.unlock();
                answerBlocking(fd, reply);
                lock.lock();
                continue;
            }
            ++idle;
            wake.wait(lock, [&] { return !queue.empty(); });
            --idle;
        }
    };
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, 0);
        if (fd < 0)
            continue;
        bool newThread;
        {
            std::lock_guard lock(mutex);
            queue.push_back(fd);
            // A thread is added when queued connections outnumber idle workers: with two idle, a
            // second queued connection wakes one, a third starts a thread. A woken worker counts
            // as idle until it holds the lock again, but its connection is still queued then too.
            newThread = queue.size() > size_t(idle);
        }
        if (newThread)
            std::thread(work).detach();
        else
            wake.notify_one();
    }
}

} // namespace

std::string frameOf(const google::protobuf::MessageLite &message)
{
    const std::string payload = message.SerializeAsString();
    std::string frame(vek::communication::FrameHeaderSize, '\0');
    vek::communication::encodeFrameLength(quint32(payload.size()), reinterpret_cast<unsigned char *>(frame.data()));
    return frame + payload;
}

int serveReference(quint16 port, bool pooled)
{
    const int listener = listenOn(port, !pooled);
    if (listener < 0)
        return 1;
    const std::string reply = replyFrame();
    std::printf("ready\n");
    // Flushed because piped output is buffered, and a waiting process would not see the line.
    std::fflush(stdout);
    return pooled ? servePool(listener, reply) : serveEpoll(listener, reply);
}
