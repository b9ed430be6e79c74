#include "common/workflow/executorpool.h"

#include "common/workflow/workflowexecutor.h"

#include <QAbstractEventDispatcher>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <utility>

namespace vek::workflow {

ExecutorPool::ExecutorPool(int maxThreads, int idleExpiryMs)
    : m_maxThreads(std::max(1, maxThreads))
    , m_idleExpiryMs(idleExpiryMs)
{
}

ExecutorPool::~ExecutorPool()
{
    {
        std::unique_lock lock(m_mutex);
        m_closing = true;
        m_wake.notify_all();
        m_threadEnded.wait(lock, [this] { return m_threads.empty(); });
    }
    reapEndedThreads();
}

void ExecutorPool::start(WorkflowExecutor *executor, EndHook ended)
{
    reapEndedThreads();
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(Run { executor, std::move(ended) });
        // Each idle thread takes one run; a run beyond them gets a new thread while the bound allows.
        if (m_queue.size() > size_t(m_idle) && int(m_threads.size()) < m_maxThreads) {
            startThreadLocked();
            return;
        }
    }
    // Outside the lock, so that the woken thread does not wait for it at once.
    m_wake.notify_one();
}

int ExecutorPool::threadCount() const
{
    std::lock_guard lock(m_mutex);
    return int(m_threads.size());
}

void ExecutorPool::startThreadLocked()
{
    std::thread thread([this] { serve(); });
    const std::thread::id id = thread.get_id();
    m_threads.emplace(id, std::move(thread));
}

void ExecutorPool::serve()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (!m_queue.empty()) {
            Run run = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            if (run.ended) {
                run.executor->runOnCurrentThread(WorkflowExecutor::EndSignal::None);
                run.ended(run.executor);
            } else {
                run.executor->runOnCurrentThread();
            }
            // A request to stop this thread itself cannot be withdrawn and would stop every later run; an
            // event dispatcher would keep its descriptors and whatever the run left registered with it.
            QThread *const self = QThread::currentThread();
            const bool clean = !self->isInterruptionRequested() && !QAbstractEventDispatcher::instance(self);
            lock.lock();
            if (!clean)
                break;
            continue;
        }
        if (m_closing)
            break;
        ++m_idle;
        const bool woken = m_wake.wait_for(lock, std::chrono::milliseconds(m_idleExpiryMs),
            [this] { return !m_queue.empty() || m_closing; });
        --m_idle;
        if (!woken)
            break;
    }
    const auto self = m_threads.find(std::this_thread::get_id());
    m_endedThreads.push_back(std::move(self->second));
    m_threads.erase(self);
    // A thread that leaves with runs still queued hands them to a successor.
    if (!m_queue.empty() && m_idle == 0)
        startThreadLocked();
    m_threadEnded.notify_all();
}

void ExecutorPool::reapEndedThreads()
{
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(m_mutex);
        ended.swap(m_endedThreads);
    }
    for (std::thread &thread : ended)
        thread.join();
}

} // namespace vek::workflow
