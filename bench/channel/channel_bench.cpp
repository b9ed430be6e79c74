// Framed channels over loopback, all in one run, logging at INFO:
//   (a) pipelined 64-byte messages from one thread's channel to another's over TCP: frames received and
//       taken per second; the same through a TcpChannel and a LocalChannel kept by a communication manager,
//       whose UpdateTime thread records the time of each read;
//   (b) raw QTcpSockets writing the same length-prefixed bytes, cut with a hand loop: the floor for (a);
//   (c) round trips of one small frame echoed by the peer, through BaseChannel and through RestChannel
//       (receive, then send), with p50 and p99;
//   (d) a blocking send/recv echo on the same kind of sockets: the floor for (c).
#include "common/base/exception.h"
#include "common/communication/basecommunicationmanager.h"
#include "common/communication/localchannel.h"
#include "common/communication/restchannel.h"
#include "common/communication/tcpchannel.h"
#include "common/log/log.h"
#include "common/log/streamformatter.h"
#include "common/log/streamoutput.h"
#include "common/protocol/rest/FrontendMsg.pb.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QLocalSocket>
#include <QTcpSocket>
#include <QThread>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

using namespace vek;
using namespace vek::communication;

namespace {

// One benchmark iteration is a whole batch, so the times printed cover 20,000 frames here and
// 2,000 round trips below; the per-item figures come from SetItemsProcessed.
constexpr int FramesPerBatch = 20000;
constexpr int RoundTripsPerBatch = 2000;

google::protobuf::Message *newFrontendMsg()
{
    return new protocol::FrontendMsg;
}

// The first URL of `size` characters only measures the overhead of the other fields and tags; the
// second is shorter by that much. If 64 characters serialise to 84 bytes, the overhead is 20 and
// the final URL has 44 characters, 64 bytes in all. `size` must exceed the overhead, or the
// unsigned subtraction wraps round. The result is exact only while the length prefixes keep their
// width, as they do when all lengths stay below 128.
protocol::FrontendMsg messageOfSize(size_t size)
{
    protocol::FrontendMsg message;
    auto *head = message.mutable_head();
    head->set_method(protocol::FrontendMsg_Head_Method_HTTP_GET);
    head->set_source("127.0.0.1");
    head->set_url(std::string(size, 'u'));
    head->set_url(std::string(size - (message.ByteSizeLong() - size), 'u'));
    return message;
}

QByteArray frameOf(const google::protobuf::Message &message)
{
    const std::string payload = message.SerializeAsString();
    const quint32 n = quint32(payload.size());
    // The length goes out lowest byte first and does not count its own 4 bytes: a 64-byte payload
    // gives 40 00 00 00 in hex and a frame of 68 bytes.
    const char header[4] = { char(n), char(n >> 8), char(n >> 16), char(n >> 24) };
    return QByteArray(header, 4) + QByteArray::fromStdString(payload);
}

// A connected loopback TCP pair of descriptors, Nagle off on both.
std::pair<int, int> tcpPair()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the kernel picks a free one at bind; getsockname then writes it back
    // into `address` for the connect.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    ::bind(listener, reinterpret_cast<sockaddr *>(&address), size);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<sockaddr *>(&address), size);
    // One thread can do both ends because the kernel completes the handshake into the listen
    // backlog, so connect returns before accept is called.
    const int accepted = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    // With Nagle on, a payload written after its 4-byte header could be held until the header is
    // acknowledged, and the round trips would measure that delay.
    const int one = 1;
    for (int fd : { client, accepted })
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return { client, accepted };
}

// The socket belongs to the thread that calls this, so call it on the thread whose event loop will
// serve it. The socket takes over the descriptor and closes it when deleted.
QTcpSocket *adopt(int fd)
{
    auto *socket = new QTcpSocket;
    socket->setSocketDescriptor(fd);
    return socket;
}

BaseChannel *tcpChannel(int fd)
{
    return new TcpChannel(adopt(fd), &newFrontendMsg);
}

BaseChannel *localChannel(int fd)
{
    auto *socket = new QLocalSocket;
    socket->setSocketDescriptor(fd);
    return new LocalChannel(socket, &newFrontendMsg);
}

std::pair<int, int> localPair()
{
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    return { fds[0], fds[1] };
}

// A thread with an event loop, running `setup` there first; `teardown` runs there before it ends.
class LoopThread
{
public:
    // Returns only after `setup` has run, so whatever it assigned through captured references can
    // be read by the constructing thread.
    explicit LoopThread(std::function<void()> setup)
    {
        m_thread.reset(QThread::create([this, setup] {
            setup();
            {
                std::lock_guard lock(m_mutex);
                m_ready = true;
            }
            m_readyCondition.notify_all();
            // QThread::create runs the given function in place of the default event loop, so a
            // loop is entered here; quit() ends it and lets the teardown run.
            QEventLoop().exec();
            if (m_teardown)
                m_teardown();
        }));
        m_thread->start();
        std::unique_lock lock(m_mutex);
        // The predicate covers a setup that finished before this wait began: m_ready is already
        // true and no notification is needed.
        m_readyCondition.wait(lock, [this] { return m_ready; });
    }
    ~LoopThread()
    {
        m_thread->quit();
        // The thread uses the mutex, the condition and m_teardown, so it must have ended before
        // the members are destroyed.
        m_thread->wait();
    }
    // Call this before the destructor runs. The thread reads m_teardown only after its loop has
    // been told to quit, which is why no lock is taken. Objects made in `setup` are deleted here
    // so that they die on the thread they live on.
    void onExit(std::function<void()> teardown) { m_teardown = std::move(teardown); }
    QThread *thread() const { return m_thread.get(); }

private:
    std::unique_ptr<QThread> m_thread;
    std::mutex m_mutex;
    std::condition_variable m_readyCondition;
    bool m_ready = false;
    std::function<void()> m_teardown;
};

// Counts frames on the receiving side until a target is reached.
struct Counter
{
    std::atomic<qint64> count { 0 };
    std::mutex mutex;
    std::condition_variable reached;
    qint64 target = 0;

    void add(qint64 n)
    {
        // The count is raised before the lock is taken. Either the waiter's check already sees the
        // new count, or the waiter is asleep with its target set and the notification under the
        // lock reaches it; no wake-up falls in between.
        const qint64 now = count.fetch_add(n) + n;
        std::lock_guard lock(mutex);
        if (now >= target)
            reached.notify_all();
    }
    // The count is never reset, so `value` is a running total: 20,000 after the first batch,
    // 40,000 after the second.
    void waitFor(qint64 value)
    {
        std::unique_lock lock(mutex);
        target = value;
        reached.wait(lock, [&] { return count.load() >= value; });
    }
};

// (a)

// One thread's channel sends batches of 64-byte messages; the other's takes them as each read finishes.
void runPipelined(benchmark::State &state, std::pair<int, int> fds, BaseChannel *(*make)(int), bool managed)
{
    // Declaration order matters: the threads' lambdas hold references to these locals, so the
    // locals come first and are destroyed last. `sending` is declared after `receiving`, so the
    // sender is torn down first.
    Counter counter;
    BaseChannel *receiver = nullptr;
    BaseCommunicationManager *manager = nullptr;
    LoopThread receiving([&, fd = fds.second] {
        receiver = make(fd);
        QObject::connect(receiver, &BaseChannel::finishedReading_signal, [&] {
            qint64 taken = 0;
            // One finished read may have brought several frames, so the queue is drained until it
            // yields null. Each message taken belongs to this handler, which deletes it.
            while (google::protobuf::Message *message = receiver->takeMessage()) {
                delete message;
                ++taken;
            }
            counter.add(taken);
        });
        if (managed) {
            manager = new BaseCommunicationManager;
            manager->addChannel(receiver);
        }
    });
    receiving.onExit([&] {
        // A managed receiver was added to the manager, so only the manager is deleted here.
        if (manager)
            delete manager;
        else
            delete receiver;
    });
    BaseChannel *sender = nullptr;
    LoopThread sending([&, fd = fds.first] { sender = make(fd); });
    sending.onExit([&] { delete sender; });
    const protocol::FrontendMsg message = messageOfSize(64);

    qint64 target = 0;
    for (auto _ : state) {
        // The sender lives on another thread, so the call is queued and returns at once; the
        // iteration's time runs from this post until the last frame is taken. The lambda refers to
        // locals, which the wait below keeps alive.
        QMetaObject::invokeMethod(sender, [&] {
            for (int i = 0; i < FramesPerBatch; ++i)
                sender->send_slot(new protocol::FrontendMsg(message));
        });
        target += FramesPerBatch;
        counter.waitFor(target);
    }
    state.SetItemsProcessed(target);
    state.counters["frames/s"] = benchmark::Counter(double(target), benchmark::Counter::kIsRate);
}

void BM_Pipelined_TcpChannel(benchmark::State &state)
{
    runPipelined(state, tcpPair(), &tcpChannel, false);
}
// Real time is used because this thread sleeps in waitFor while the others work; its own CPU time
// would show almost nothing.
BENCHMARK(BM_Pipelined_TcpChannel)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Pipelined_TcpChannel_Managed(benchmark::State &state)
{
    runPipelined(state, tcpPair(), &tcpChannel, true);
}
BENCHMARK(BM_Pipelined_TcpChannel_Managed)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Pipelined_LocalChannel(benchmark::State &state)
{
    runPipelined(state, localPair(), &localChannel, false);
}
BENCHMARK(BM_Pipelined_LocalChannel)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Pipelined_LocalChannel_Managed(benchmark::State &state)
{
    runPipelined(state, localPair(), &localChannel, true);
}
BENCHMARK(BM_Pipelined_LocalChannel_Managed)->UseRealTime()->Unit(benchmark::kMillisecond);

// (b)

void BM_Pipelined_RawQTcpSocket(benchmark::State &state)
{
    const auto [a, b] = tcpPair();
    Counter counter;
    QTcpSocket *receiver = nullptr;
    // Holds the tail of a frame that a read has cut, until the next readyRead completes it.
    QByteArray pending;
    LoopThread receiving([&, fd = b] {
        receiver = adopt(fd);
        QObject::connect(receiver, &QTcpSocket::readyRead, [&] {
            pending += receiver->readAll();
            qsizetype offset = 0;
            qint64 frames = 0;
            // With 68-byte frames and 150 bytes pending, two frames are counted and offset reaches
            // 136; the next header is readable, but only 10 of its 64 payload bytes are there, so
            // the loop stops and 14 bytes stay.
            while (pending.size() - offset >= 4) {
                const auto *p = reinterpret_cast<const unsigned char *>(pending.constData() + offset);
                // The unsigned bytes avoid sign extension, and the cast keeps a top byte of 128 or
                // more from being shifted into an int's sign bit.
                const qsizetype length = qsizetype(p[0] | p[1] << 8 | p[2] << 16 | quint32(p[3]) << 24);
                if (pending.size() - offset - 4 < length)
                    break;
                offset += 4 + length;
                ++frames;
            }
            // Removing once per read, not once per frame, moves the remaining tail only once.
            pending.remove(0, offset);
            counter.add(frames);
        });
    });
    receiving.onExit([&] { delete receiver; });
    QTcpSocket *sender = nullptr;
    LoopThread sending([&, fd = a] { sender = adopt(fd); });
    sending.onExit([&] { delete sender; });
    const QByteArray frame = frameOf(messageOfSize(64));

    qint64 target = 0;
    for (auto _ : state) {
        QMetaObject::invokeMethod(sender, [&] {
            for (int i = 0; i < FramesPerBatch; ++i) {
                // The socket buffers these writes and its event loop sends them after the lambda
                // returns, so up to 1,360,000 bytes per batch queue up in it.
                sender->write(frame.constData(), 4);
                sender->write(frame.constData() + 4, frame.size() - 4);
            }
        });
        target += FramesPerBatch;
        counter.waitFor(target);
    }
    state.SetItemsProcessed(target);
    state.counters["frames/s"] = benchmark::Counter(double(target), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Pipelined_RawQTcpSocket)->UseRealTime()->Unit(benchmark::kMillisecond);

// (c) and (d): the client sends one frame on a blocking socket and reads the echo; only the echoing side
// differs.

bool sendAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished
        // peer into an error return, where a SIGPIPE would end the process.
        const auto n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

bool recvAll(int fd, char *data, size_t size)
{
    while (size > 0) {
        const auto n = ::recv(fd, data, size, 0);
        // Zero means the peer closed the connection; the echo loop below relies on that to end.
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

void measureRoundTrips(benchmark::State &state, int client)
{
    const QByteArray frame = frameOf(messageOfSize(64));
    // The echo must be exactly as long as the frame: a shorter one would leave recvAll waiting, a
    // longer one would spill into the next round trip.
    QByteArray reply(frame.size(), '\0');
    std::vector<double> micros;
    // Room for 64 batches up front keeps reallocations out of the timed loop until then.
    micros.reserve(size_t(RoundTripsPerBatch) * 64);
    for (auto _ : state) {
        const auto batchStart = std::chrono::steady_clock::now();
        for (int i = 0; i < RoundTripsPerBatch; ++i) {
            const auto start = std::chrono::steady_clock::now();
            if (!sendAll(client, frame.constData(), size_t(frame.size()))
                || !recvAll(client, reply.data(), size_t(reply.size()))) {
                state.SkipWithError("echo failed");
                // Leaving here also skips the percentiles, which need at least one sample.
                return;
            }
            micros.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
        // Needed by the UseManualTime registrations: this value, the wall time of the whole batch,
        // is what the library reports.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - batchStart).count());
    }
    std::sort(micros.begin(), micros.end());
    state.SetItemsProcessed(qint64(micros.size()));
    // After one batch of 2,000 sorted samples these are the elements at index 1000 and 1980.
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

void BM_RoundTrip_TcpChannel(benchmark::State &state)
{
    const auto [client, b] = tcpPair();
    BaseChannel *echo = nullptr;
    LoopThread echoing([&, fd = b] {
        echo = tcpChannel(fd);
        // The message taken is passed straight on to send_slot, so nothing is deleted here.
        QObject::connect(echo, &BaseChannel::messageReceived_signal, [&] { echo->send_slot(echo->takeMessage()); });
    });
    echoing.onExit([&] { delete echo; });
    measureRoundTrips(state, client);
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
}
BENCHMARK(BM_RoundTrip_TcpChannel)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_RoundTrip_RestChannel(benchmark::State &state)
{
    const auto [client, b] = tcpPair();
    std::unique_ptr<QThread> echoing(QThread::create([fd = b] {
        RestChannel channel(fd, [] { return static_cast<google::protobuf::Message *>(new protocol::FrontendMsg); });
        try {
            // Serves one message at a time, with no event loop, until receive returns null or an
            // Exception is thrown.
            while (google::protobuf::Message *message = channel.receive(-1))
                channel.send(message, defaultChannelTimeout());
        } catch (const Exception &) {
            // the client went away
        }
        ::close(fd);
    }));
    echoing->start();
    measureRoundTrips(state, client);
    ::shutdown(client, SHUT_RDWR);
    // The shutdown has to come before this wait: it ends the stream the echoing thread is blocked
    // on, and without it neither side would move.
    echoing->wait();
    ::close(client);
}
BENCHMARK(BM_RoundTrip_RestChannel)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_RoundTrip_BlockingEcho(benchmark::State &state)
{
    const auto [client, b] = tcpPair();
    std::thread echoing([fd = b] {
        char header[4];
        QByteArray payload;
        // The header is sent back unchanged, since the echoed payload has the same length. Once
        // the client shuts down, recvAll returns false and the thread closes its end.
        while (recvAll(fd, header, 4)) {
            const auto *p = reinterpret_cast<const unsigned char *>(header);
            payload.resize(qsizetype(p[0] | p[1] << 8 | p[2] << 16 | quint32(p[3]) << 24));
            if (!recvAll(fd, payload.data(), size_t(payload.size())) || !sendAll(fd, header, 4)
                || !sendAll(fd, payload.constData(), size_t(payload.size())))
                break;
        }
        ::close(fd);
    });
    measureRoundTrips(state, client);
    ::shutdown(client, SHUT_RDWR);
    // A std::thread must be joined before it is destroyed, or the program terminates.
    echoing.join();
    ::close(client);
}
BENCHMARK(BM_RoundTrip_BlockingEcho)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    Log::Logger *logger = Log::Logger::instance();
    // Log records go to /dev/null, so the speed of a disk or terminal stays out of the figures.
    auto devNull = std::make_unique<QFile>(QStringLiteral("/dev/null"));
    devNull->open(QIODevice::WriteOnly);
    logger->addOutput(
        std::make_unique<Log::StreamOutput>(std::move(devNull), std::make_unique<Log::StreamFormatter>(), false),
        Log::Info, {});
    logger->startOutputs();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The outputs are removed while the application object still exists.
    logger->removeAllOutputs();
    return 0;
}
