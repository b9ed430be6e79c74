#pragma once

#include <QThread>

#include <atomic>

namespace vek::core {

// The message-queue consumer thread. Its work (run) is the host's, which also decides who asks it to stop.
class MessageQueueConsumer : public QThread
{
    Q_OBJECT

public:
    explicit MessageQueueConsumer(QObject *parent = nullptr);
    ~MessageQueueConsumer() override;

    // Hides QThread::start: a running thread, and its stop flag, are left as they are; a stopped one has the
    // flag cleared and is started with the inherited priority.
    void start();

    void requestStop() { m_stopRequested.store(true); }
    bool isStopRequested() const { return m_stopRequested.load(); }

private:
    std::atomic<bool> m_stopRequested { false };
};

} // namespace vek::core
