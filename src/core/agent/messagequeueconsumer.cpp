/*
 * Starts a stopped consumer thread afresh, clearing the stop flag first so the new run meets no
 * old request.
 */
#include "core/agent/messagequeueconsumer.h"

namespace vek::core {

MessageQueueConsumer::MessageQueueConsumer(QObject *parent)
    : QThread(parent)
{
}

MessageQueueConsumer::~MessageQueueConsumer() = default;

void MessageQueueConsumer::start()
{
    if (isRunning())
        return;
    m_stopRequested.exchange(false);
    QThread::start(QThread::InheritPriority);
}

} // namespace vek::core
