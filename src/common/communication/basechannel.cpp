#include "common/communication/basechannel.h"

#include "common/base/exception.h"
#include "common/communication/frame.h"
#include "common/communication/framebudget.h"
#include "common/communication/messagetext.h"
#include "common/log/log.h"
#include "common/protocol/rest/parsechecked.h"
#include "common/protocol/rest/wirefields.h"

#include <QAbstractSocket>
#include <QDateTime>
#include <QIODevice>
#include <QLocalSocket>
#include <QThread>

#include <google/protobuf/io/zero_copy_stream_impl.h>

#include <deque>
#include <memory>
#include <utility>
#include <vector>

namespace vek::communication {

namespace {

constexpr const char *Category = "common.communication";
// A buffer that grew beyond this for one large frame is given back rather than kept for the next.
constexpr qsizetype KeptBufferCapacity = 1024 * 1024;
// The largest piece in which a budgeted frame is read short of its end.
constexpr qint64 MaxBudgetStep = 64 * 1024;

QString number(qint64 value)
{
    return QString::number(value);
}

} // namespace

BaseChannel::BaseChannel(QIODevice *device, Id id, Factory factory)
    : m_device(device)
    , m_id(std::move(id))
    , m_factory(std::move(factory))
    , m_frameLengthLimit(MaxFrameLength)
    , m_lastMessageTime(QDateTime::currentMSecsSinceEpoch())
{
    qRegisterMetaType<google::protobuf::Message *>();
    m_device->setParent(this);
    connect(m_device, &QIODevice::readyRead, this, &BaseChannel::read_slot);
    connect(this, &BaseChannel::send_signal, this, &BaseChannel::send_slot);
}

BaseChannel::~BaseChannel()
{
    setFrameBudget(nullptr);
    if (m_connected)
        m_device->close();
    delete m_device;
    qDeleteAll(m_queue);
}

void BaseChannel::updateLastMessageTime()
{
    m_lastMessageTime.exchange(QDateTime::currentMSecsSinceEpoch());
}

void BaseChannel::disconnectFromPeer() { }

void BaseChannel::waitForDisconnected(int) { }

bool BaseChannel::waitForSend(google::protobuf::Message *message, int msecs)
{
    if (QThread::currentThread() == thread()) {
        send_slot(message);
    } else {
        // Blocking, so that the bytes are in the device's buffer before the count below is read.
        QMetaObject::invokeMethod(
            this, "send_slot", Qt::BlockingQueuedConnection, Q_ARG(google::protobuf::Message *, message));
    }
    ensureConnected();
    const qint64 start = bytesToWrite();
    while (bytesToWrite() > 0) {
        ensureConnected();
        waitForBytesWritten(msecs);
    }
    VEK_LOG_DUMP(117, Category, "BaseChannel: waitForSend finished", { "id", m_id },
        { "bytesWritten", number(start - bytesToWrite()) });
    return true;
}

google::protobuf::Message *BaseChannel::takeMessage()
{
    if (m_queue.isEmpty())
        return nullptr;
    google::protobuf::Message *message = m_queue.takeFirst();
    if (m_queue.isEmpty() && m_budgetQueued > 0)
        m_budget->giveBack(std::exchange(m_budgetQueued, 0));
    return message;
}

void BaseChannel::send_slot(google::protobuf::Message *message)
{
    std::unique_ptr<google::protobuf::Message> owned(message);
    VEK_LOG_DUMP(43, Category, "Sending message", { "msg", messageDebugText(*owned) },
        { "time", number(QDateTime::currentMSecsSinceEpoch()) });
    const size_t size = owned->ByteSizeLong();
    QByteArray payload(qsizetype(size), Qt::Uninitialized);
    owned->SerializePartialToArray(payload.data(), int(size));
    owned.reset();

    unsigned char header[FrameHeaderSize];
    encodeFrameLength(quint32(size), header);
    if (m_device->write(reinterpret_cast<const char *>(header), FrameHeaderSize) < 0 || m_device->write(payload) < 0) {
        VEK_LOG_ERROR(1711, Category, "Message sending failed", { "id", m_id });
        return;
    }
    VEK_LOG_DUMP(9, Category, "Message sent", { "id", m_id }, { "length", number(qint64(size)) });
}

void BaseChannel::read_slot()
{
    while (readStep()) { }
    // Answers given while the frames were handled leave now, in one write, instead of one event-loop pass later.
    if (auto *socket = qobject_cast<QAbstractSocket *>(m_device); socket && socket->bytesToWrite() > 0)
        socket->flush();
    VEK_LOG_DUMP(44, Category, "Read finished", { "lastMessageTime", number(lastMessageTime()) });
    emit finishedReading_signal();
}

bool BaseChannel::readStep()
{
    // A frame read whole but held behind queued messages goes on without new bytes.
    const bool frameRead = m_incomingFrameSize != 0 && payloadRead() == qsizetype(m_incomingFrameSize);
    if (!frameRead && m_device->bytesAvailable() == 0)
        return false;
    VEK_LOG_DUMP(10, Category, "Reading message", { "id", m_id }, { "incomingFrameSize", number(m_incomingFrameSize) },
        { "bufferSize", number(payloadRead()) }, { "available", number(m_device->bytesAvailable()) });
    if (m_budget)
        noteReadAhead();
    if (m_incomingFrameSize == 0 && ((m_budget && !mayStartFrame()) || !readFrameLength()))
        return false;
    if (m_incomingFrameSize >= m_frameLengthLimit && !mayReadFrame())
        return false;
    if (payloadRead() < qsizetype(m_incomingFrameSize)) {
        if (m_device->bytesAvailable() == 0 || !readPayload())
            return false;
        if (payloadRead() < qsizetype(m_incomingFrameSize))
            return true;
    }
    if (m_frameFieldLimit != 0 && !mayParseFrame())
        return false;
    completeFrame();
    return true;
}

bool BaseChannel::readFrameLength()
{
    // A header cut short is taken in too: a socket whose bounded read buffer was full reads on only once that
    // buffer has been emptied.
    const qint64 read
        = m_device->read(reinterpret_cast<char *>(m_header) + m_headerBytes, qint64(FrameHeaderSize) - m_headerBytes);
    if (read > 0 && (m_headerBytes += read) < qint64(FrameHeaderSize)) {
        VEK_LOG_DUMP(12, Category, "Trying to read frame size but not enough data available");
        return false;
    }
    m_incomingFrameSize = read > 0 ? decodeFrameLength(m_header) : 0;
    m_headerBytes = 0;
    if (m_incomingFrameSize == 0) {
        VEK_LOG_WARNING(3115, Category, "Channel possibly disconnected", { "id", m_id });
        return false;
    }
    VEK_LOG_DUMP(11, Category, "Read frame size", { "incomingFrameSize", number(m_incomingFrameSize) });
    if (m_incomingFrameSize >= MaxFrameLength) {
        m_device->close();
        VEK_LOG_INFO(891, Category, "Invalid length of payload received");
        return false;
    }
    return true;
}

// While the budget is spent, a channel that still holds messages starts no frame: what its peer sent meanwhile
// waits in the socket.
bool BaseChannel::mayStartFrame()
{
    if (!m_budget->isSpent() || m_queue.isEmpty())
        return true;
    m_waitingForBudget = true;
    return false;
}

// For a frame over the channel's bound, read only up to its header: whether it may be read after all.
bool BaseChannel::mayReadFrame()
{
    if (m_incomingFrameSize < m_frameLengthLimit)
        return true;
    return holdOrRefuseFrame(5440, "Frame longer than the channel accepts yet, closing", m_frameLengthLimit);
}

// For a frame read whole: whether its fields are few enough to parse.
bool BaseChannel::mayParseFrame()
{
    if (m_frameFieldLimit == 0)
        return true;
    if (!m_frameFields)
        m_frameFields = countFrameFields();
    if (*m_frameFields <= m_frameFieldLimit)
        return true;
    return holdOrRefuseFrame(5445, "Frame of more fields than the channel accepts yet, closing", m_frameFieldLimit);
}

// A frame past a bound is held until the messages before it have been handled, as it is: one of them may raise the
// bound. With none queued it is refused, closing the channel. False either way.
bool BaseChannel::holdOrRefuseFrame(quint64 msgid, const char *message, qint64 limit)
{
    if (!m_queue.isEmpty())
        return false;
    VEK_LOG_WARNING(msgid, Category, message, { "id", m_id }, { "length", number(m_incomingFrameSize) },
        { "limit", number(limit) });
    m_device->close();
    resetFrame();
    return false;
}

bool BaseChannel::isFrameHeld() const
{
    return m_device->isOpen() && m_incomingFrameSize != 0
        && (m_incomingFrameSize >= m_frameLengthLimit
            || (m_frameFieldLimit != 0 && m_frameFields && *m_frameFields > m_frameFieldLimit));
}

void BaseChannel::setFrameLimits(quint32 length, int fields)
{
    const bool held = isFrameHeld();
    m_frameLengthLimit = std::min(length, MaxFrameLength);
    if (fields != m_frameFieldLimit)
        m_frameFields.reset();
    m_frameFieldLimit = fields;
    if (fields != 0 && !m_frameType)
        m_frameType = std::unique_ptr<google::protobuf::Message>(m_factory())->GetDescriptor();
    if (!held)
        return;
    // Refused now, still held, or read on, on a later pass: the caller may be handling this channel's messages.
    if (!mayReadFrame())
        return;
    if (payloadRead() == qsizetype(m_incomingFrameSize) && !mayParseFrame())
        return;
    QMetaObject::invokeMethod(this, &BaseChannel::read_slot, Qt::QueuedConnection);
}

void BaseChannel::setFrameBudget(FrameBudget *budget)
{
    if (m_budget) {
        disconnect(m_budgetConnection);
        m_budget->endOverdraft(this);
        m_budget->giveBack(std::exchange(m_budgetQueued, 0) + std::exchange(m_budgetFrame, 0));
    }
    m_budget = budget;
    if (budget)
        m_budgetConnection = connect(budget, &FrameBudget::givenBack_signal, this, &BaseChannel::readOnAfterBudgetWait);
    else
        readOnAfterBudgetWait();
}

// What the device reads ahead of the channel at most; 0: no bound.
qint64 BaseChannel::readAhead() const
{
    if (const auto *socket = qobject_cast<const QAbstractSocket *>(m_device))
        return socket->readBufferSize();
    if (const auto *socket = qobject_cast<const QLocalSocket *>(m_device))
        return socket->readBufferSize();
    return 0;
}

// A socket whose bounded read buffer filled reads on only once that buffer has been emptied: until then what it
// holds is read whatever its size.
void BaseChannel::noteReadAhead()
{
    const qint64 bound = readAhead();
    if (bound > 0 && m_device->bytesAvailable() >= bound)
        m_readAheadFull = true;
    else if (m_device->bytesAvailable() == 0)
        m_readAheadFull = false;
}

// The frame holds what has arrived and no more, each read taken from the budget before it is made. Short of the
// frame's end a read waits until a whole step has arrived, what the socket reads ahead, so that a trickle costs a
// piece per step rather than per byte, the bytes that wait being the socket's; the bytes that complete the frame are
// charged whether they fit or not, having arrived already.
bool BaseChannel::takeBudgetFor(qsizetype size, bool completesFrame)
{
    const qint64 growth = qint64(size) - m_budgetFrame;
    if (growth <= 0)
        return true;
    const qint64 bound = readAhead();
    if (!completesFrame && !m_readAheadFull && growth < (bound > 0 ? std::min(bound, MaxBudgetStep) : MaxBudgetStep))
        return false;
    if (completesFrame) {
        m_budget->charge(growth);
    } else if (!m_budget->take(growth, this)) {
        m_waitingForBudget = true;
        return false;
    }
    m_budgetFrame = size;
    return true;
}

void BaseChannel::readOnAfterBudgetWait()
{
    if (!m_waitingForBudget)
        return;
    m_waitingForBudget = false;
    // Later: bytes come back while their channel's messages are being handled.
    QMetaObject::invokeMethod(this, &BaseChannel::read_slot, Qt::QueuedConnection);
}

bool BaseChannel::readPayload()
{
    const qsizetype have = payloadRead();
    const qsizetype remainder = qsizetype(m_incomingFrameSize) - have;
    // Only what has arrived is read, and never past the end of this frame.
    const qsizetype want = qsizetype(std::min<qint64>(remainder, m_device->bytesAvailable()));
    const bool completes = want == remainder;
    if (m_budget && !takeBudgetFor(have + want, completes))
        return false;
    // A budgeted frame read in steps keeps its bytes in the pieces they came in, its last ones too: one buffer
    // grown step by step would be copied at every step (a sanitizer's allocator keeps every copy it frees for a
    // while), and its fields are counted in the pieces, so that a frame refused for them costs no copy.
    const bool piece = m_budget && (!completes || !m_pieces.isEmpty());
    if (!piece)
        joinPieces();
    QByteArray &target = piece ? m_pieces.emplace_back() : m_buffer;
    const qsizetype at = target.size();
    target.resize(at + want);
    const qint64 read = m_device->read(target.data() + at, want);
    if (read <= 0) {
        VEK_LOG_WARNING(3116, Category, "Read no data, channel possibly disconnected", { "id", m_id });
        disconnectFromPeer();
        resetFrame();
        return false;
    }
    target.resize(at + read);
    if (piece)
        m_piecesSize += read;
    if (m_budget)
        noteReadAhead();
    VEK_LOG_DUMP(13, Category, "Read data", { "remainingDataSize", number(remainder) },
        { "newBufferSize", number(payloadRead()) }, { "available", number(m_device->bytesAvailable()) });
    return true;
}

void BaseChannel::completeFrame()
{
    VEK_LOG_DUMP(14, Category, "Frame reading done");
    joinPieces();
    std::unique_ptr<google::protobuf::Message> message(m_factory());
    const bool wellFormed = !m_frameFields || *m_frameFields >= 0;
    if (wellFormed && protocol::parseChecked(*message, m_buffer.constData(), size_t(m_buffer.size()))) {
        VEK_LOG_DUMP(15, Category, "Incoming message", { "msg", messageDebugText(*message) });
        // What the message costs is held while it waits in the queue.
        if (m_budget) {
            const qint64 cost = qint64(message->SpaceUsedLong());
            m_budget->charge(cost);
            m_budgetQueued += cost;
        }
        enqueue(message.release());
    } else {
        VEK_LOG_WARNING(16, Category, "Error parsing protobuf message from agent", { "id", m_id });
    }
    resetFrame();
}

// The fields of the frame read whole, counted where its bytes are.
int BaseChannel::countFrameFields() const
{
    if (m_pieces.isEmpty())
        return protocol::countWireFields(m_frameType, m_buffer.constData(), size_t(m_buffer.size()), m_frameFieldLimit);
    std::deque<google::protobuf::io::ArrayInputStream> pieces;
    std::vector<google::protobuf::io::ZeroCopyInputStream *> chain;
    for (const QByteArray &piece : m_pieces)
        chain.push_back(&pieces.emplace_back(piece.constData(), int(piece.size())));
    google::protobuf::io::ConcatenatingInputStream input(chain.data(), int(chain.size()));
    return protocol::countWireFields(m_frameType, input, size_t(m_piecesSize), m_frameFieldLimit);
}

// The frame's pieces, if it has any, become its one buffer.
void BaseChannel::joinPieces()
{
    if (m_pieces.isEmpty())
        return;
    m_buffer.reserve(qsizetype(m_incomingFrameSize));
    for (const QByteArray &piece : std::as_const(m_pieces))
        m_buffer.append(piece);
    m_pieces.clear();
    m_piecesSize = 0;
}

void BaseChannel::resetFrame()
{
    if (m_budget) {
        m_budget->endOverdraft(this);
        if (m_budgetFrame > 0)
            m_budget->giveBack(std::exchange(m_budgetFrame, 0));
    }
    m_incomingFrameSize = 0;
    m_frameFields.reset();
    if (!m_pieces.isEmpty()) {
        m_pieces.clear();
        m_piecesSize = 0;
    }
    if (m_budget || m_buffer.capacity() > KeptBufferCapacity)
        m_buffer = QByteArray();
    else
        m_buffer.resize(0);
}

void BaseChannel::enqueue(google::protobuf::Message *message)
{
    m_queue.append(message);
    emit messageReceived_signal();
    VEK_LOG_DUMP(47, Category, "Incoming message");
}

bool BaseChannel::isConnected() const
{
    return false;
}

qintptr BaseChannel::socketDescriptor() const
{
    return -1;
}

bool BaseChannel::waitForReadyRead(int msecs)
{
    return m_device->waitForReadyRead(msecs);
}

bool BaseChannel::waitForBytesWritten(int msecs)
{
    return m_device->waitForBytesWritten(msecs);
}

qint64 BaseChannel::bytesToWrite() const
{
    return m_device->bytesToWrite();
}

void BaseChannel::close()
{
    if (QThread::currentThread() != thread())
        return;
    m_connected = false;
    m_device->close();
}

void BaseChannel::ensureConnected() const
{
    if (!isConnected())
        throw Exception(QStringLiteral("Channel is disconnected"));
}

} // namespace vek::communication
