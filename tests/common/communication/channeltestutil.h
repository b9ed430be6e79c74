/*
 * Builds the messages, frames and socket pairs that channel tests send and compare. A frame is a
 * 4-byte length followed by the serialised message; the sized builders pad one text field to reach
 * a wanted length. The descriptor helpers loop over partial transfers, so a test can treat a
 * stream as whole blocks.
 */
#pragma once

#include "common/protocol/rest/BackendMsg.pb.h"
#include "common/protocol/rest/FrontendMsg.pb.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace vek::test {

inline QByteArray lengthBytes(quint32 length)
{
    // The lowest byte goes first, whatever the host's byte order: 300 is 0x12C and gives 2c 01 00
    // 00.
    const char bytes[4] = { char(length), char(length >> 8), char(length >> 16), char(length >> 24) };
    return QByteArray(bytes, 4);
}

inline QByteArray frameOf(const google::protobuf::Message &message)
{
    // The partial form skips the check for required fields, so incomplete messages can be framed
    // too.
    const std::string payload = message.SerializePartialAsString();
    return lengthBytes(quint32(payload.size())) + QByteArray::fromStdString(payload);
}

// A complete request head; extra headers as key/value pairs.
inline protocol::FrontendMsg headMessage(
    const std::string &url = "/file", std::initializer_list<std::pair<std::string, std::string>> headers = {})
{
    protocol::FrontendMsg message;
    auto *head = message.mutable_head();
    head->set_method(protocol::FrontendMsg_Head_Method_HTTP_POST);
    head->set_url(url);
    head->set_source("127.0.0.1");
    for (const auto &[key, value] : headers) {
        auto *pair = head->add_headers();
        pair->set_key(key);
        pair->set_value(value);
    }
    return message;
}

// Grows one text field of the message until its serialised form has exactly `size` bytes.
template <class Message, class Fill> Message sizedTo(Message message, size_t size, Fill fill)
{
    size_t filler = size;
    do {
        fill(message, std::string(filler, 'x'));
        // Takes off the excess: for size 300 and 20 bytes of other content, the first pass gives
        // 320, the filler drops to 280 and the second pass fits. The size must exceed that other
        // content, or the subtraction wraps around.
        filler -= message.ByteSizeLong() - size;
    } while (message.ByteSizeLong() > size);
    EXPECT_EQ(message.ByteSizeLong(), size);
    return message;
}

inline protocol::BackendMsg replyOfSize(size_t size)
{
    protocol::BackendMsg message;
    message.mutable_response()->set_code(200);
    return sizedTo(message, size, [](auto &m, std::string text) { m.mutable_response()->set_body(std::move(text)); });
}

inline protocol::FrontendMsg headOfSize(size_t size)
{
    return sizedTo(headMessage(), size, [](auto &m, std::string text) { m.mutable_head()->set_url(std::move(text)); });
}

// A connected AF_UNIX stream pair, closed with the object.
struct SocketPair
{
    int fds[2] = { -1, -1 };
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~SocketPair()
    {
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
    // Returned by reference, so a caller that hands the descriptor on can set it to -1 and keep
    // the destructor from closing it.
    int &local() { return fds[0]; }
    int &peer() { return fds[1]; }
    void closePeer()
    {
        ::close(fds[1]);
        // Stops the destructor from closing the number again, which may by then belong to another
        // file.
        fds[1] = -1;
    }
};

inline void writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        // May take only part of the bytes, hence the loop. With MSG_NOSIGNAL a closed peer gives
        // an error instead of a SIGPIPE that would end the test process.
        const auto n = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        done += n;
    }
}

// Reads exactly `size` bytes (blocking).
inline QByteArray readExactly(int fd, qsizetype size)
{
    QByteArray bytes(size, '\0');
    qsizetype done = 0;
    while (done < size) {
        const auto n = ::recv(fd, bytes.data() + done, size_t(size - done), 0);
        if (n <= 0)
            break;
        done += n;
    }
    // If the peer closes or an error occurs, the result is cut to what arrived: 6 bytes of 10
    // wanted give 6.
    bytes.resize(done);
    return bytes;
}

} // namespace vek::test
