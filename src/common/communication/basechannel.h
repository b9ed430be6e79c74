#pragma once

#include "common/communication/channeltimeouts.h"
#include "common/communication/frame.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <google/protobuf/message.h>

#include <atomic>
#include <functional>
#include <optional>

class QIODevice;

namespace vek::communication {

class FrameBudget;

// A framed message channel over an open Qt I/O device: cuts the incoming bytes into frames, queues each
// payload as a message made by the factory and signals its arrival; writes outgoing messages as frames.
// Used on the thread that created it; subclasses bind it to a socket type.
class BaseChannel : public QObject
{
    Q_OBJECT

public:
    using Id = QString;
    using Factory = std::function<google::protobuf::Message *()>;

    ~BaseChannel() override;

    const Id &id() const { return m_id; }
    QIODevice *device() const { return m_device; }

    qint64 lastMessageTime() const { return m_lastMessageTime.load(); }
    void updateLastMessageTime();

    virtual void disconnectFromPeer();
    virtual void waitForDisconnected(int msecs);
    // Sends and waits until the device has written everything; throws vek::Exception "Channel is
    // disconnected" when the connection is or gets lost meanwhile. Takes ownership of the message.
    virtual bool waitForSend(google::protobuf::Message *message, int msecs);
    // The oldest queued message, which the caller then owns; null when none is queued.
    virtual google::protobuf::Message *takeMessage();

public Q_SLOTS:
    // Writes one message as a frame and deletes it; on the owner thread only (others emit send_signal).
    virtual void send_slot(google::protobuf::Message *message);
    virtual void read_slot();

public:
    virtual void enqueue(google::protobuf::Message *message);
    virtual bool isConnected() const;
    virtual qintptr socketDescriptor() const;
    virtual bool waitForReadyRead(int msecs);
    virtual bool waitForBytesWritten(int msecs);
    virtual qint64 bytesToWrite() const;

    // Bounds on the frames of a peer not yet trusted. Frames announcing `length` bytes or more (at most
    // MaxFrameLength, the default) close the channel before their payload is read (WARNING 5440); frames of more
    // than `fields` fields at any depth (0: no bound) close it before they are parsed (WARNING 5445), a parse
    // costing an object per field; a frame that is not well formed is then dropped unparsed, as one that fails to
    // parse. A frame past a bound that follows messages still queued is held instead, since handling them may
    // raise the bounds: raising them reads it on, setting them again while nothing is queued refuses it. Owner
    // thread.
    void setFrameLimits(quint32 length, int fields = 0);
    // Until its peer is trusted, what the channel holds is charged to the budget, shared with the other such
    // channels: the bytes of a frame as they arrive (its buffer grows with them, in steps of what the socket
    // reads ahead) and the size of each message parsed and not yet taken. Bytes that do not fit wait unread
    // until others come back, and no frame starts while the budget is spent and the channel still holds
    // messages; the bytes that complete a frame are read all the same, having arrived already. A message's size
    // comes back once the queue has been emptied; all that the channel holds comes back when it goes or the
    // budget is taken away (null), which also reads a waiting frame on. Owner thread.
    void setFrameBudget(FrameBudget *budget);
    bool waitsForBudget() const { return m_waitingForBudget; }

    // Ends the connection from this side; ignored off the owner thread.
    void close();
    void ensureConnected() const;

Q_SIGNALS:
    void disconnected_signal();
    void messageReceived_signal();
    void finishedReading_signal();
    void send_signal(google::protobuf::Message *message);

protected:
    BaseChannel(QIODevice *device, Id id, Factory factory);

    QList<google::protobuf::Message *> &queue() { return m_queue; }

private:
    // One step of read_slot(); false ends the pass.
    bool readStep();
    bool readFrameLength();
    bool readPayload();
    bool mayStartFrame();
    bool mayReadFrame();
    bool mayParseFrame();
    bool holdOrRefuseFrame(quint64 msgid, const char *message, qint64 limit);
    bool takeBudgetFor(qsizetype size, bool completesFrame);
    qint64 readAhead() const;
    void noteReadAhead();
    bool isFrameHeld() const;
    qsizetype payloadRead() const { return m_piecesSize + m_buffer.size(); }
    int countFrameFields() const;
    void joinPieces();
    void completeFrame();
    void resetFrame();
    void readOnAfterBudgetWait();

    QIODevice *m_device;
    const Id m_id;
    const Factory m_factory;
    QList<google::protobuf::Message *> m_queue;
    QByteArray m_buffer; // the frame's payload, when not budgeted, read at once, or once about to be parsed
    QList<QByteArray> m_pieces; // else a budgeted frame's payload as it came
    qsizetype m_piecesSize = 0;
    unsigned char m_header[FrameHeaderSize] = {};
    qint64 m_headerBytes = 0;
    quint32 m_incomingFrameSize = 0;
    quint32 m_frameLengthLimit;
    int m_frameFieldLimit = 0;
    const google::protobuf::Descriptor *m_frameType = nullptr;
    std::optional<int> m_frameFields; // of the complete frame once counted; -1: not well formed
    FrameBudget *m_budget = nullptr;
    QMetaObject::Connection m_budgetConnection;
    qint64 m_budgetFrame = 0; // what the frame's buffer holds
    qint64 m_budgetQueued = 0; // what the queued messages cost
    bool m_waitingForBudget = false;
    bool m_readAheadFull = false; // the socket reads on only once its buffer has been emptied
    std::atomic<qint64> m_lastMessageTime;
    bool m_connected = true;
};

} // namespace vek::communication

Q_DECLARE_METATYPE(google::protobuf::Message *)
