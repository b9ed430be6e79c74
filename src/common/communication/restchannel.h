#pragma once

#include "common/communication/channeltimeouts.h"

#include <QString>
#include <QtGlobal>

namespace google::protobuf {
class Message;
}

namespace vek::communication {

// The framed channel of one REST request, on the raw socket that nginx's script handler connected. Not a
// QObject: every operation runs on the calling thread, polls in bounded periods and stops early when the
// work on that thread is asked to stop (vek::isCurrentWorkInterrupted).
class RestChannel
{
public:
    using Factory = google::protobuf::Message *(*)();

    // Switches the socket to non-blocking mode. The channel does not own the socket until close().
    RestChannel(qintptr socket, Factory factory);
    virtual ~RestChannel();

    RestChannel(const RestChannel &) = delete;
    RestChannel &operator=(const RestChannel &) = delete;

    // One frame as a new message the caller owns; null on time-out, on a stop request or when the payload
    // does not parse. Throws vek::Exception when the connection fails. A negative msecs never expires.
    google::protobuf::Message *receive(int msecs);
    // Writes the message as one frame and deletes it. True once the whole frame is written; false when a
    // time-out or a stop request left it incomplete. Throws vek::Exception when the connection fails.
    bool send(google::protobuf::Message *message, int msecs);
    // Shuts down the sending side, drains unread input within msecs (-1: defaultChannelTimeout()) and closes
    // the socket. A later close() does nothing.
    void close(int msecs = -1);

    // "a.b.c.d:port" of an IPv4 peer; empty when the peer has no IPv4 address.
    QString peerName() const;
    // -1 once closed.
    qintptr socketDescriptor() const { return m_socket; }
    // The most payload memory a receive of this channel has reserved: it follows the bytes that arrived,
    // never the length a peer announced.
    qsizetype peakPayloadCapacity() const { return m_peakPayloadCapacity; }

private:
    int waitForSocket(short events, QString &error) const;

    qintptr m_socket;
    Factory m_factory;
    qsizetype m_peakPayloadCapacity = 0;
};

} // namespace vek::communication
