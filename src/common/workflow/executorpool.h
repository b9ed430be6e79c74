#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vek::workflow {

class WorkflowExecutor;

// Reused threads for executors. A run goes to an idle thread or, when none is idle, to a new one, so no
// run waits behind another until maxThreads run at once; a thread idle for idleExpiryMs ends. Starting a
// thread per run cost more than the run itself.
//
// The threads are plain ones, so an idle thread holds no event dispatcher and no descriptor; Qt gives a
// run one when it creates an event loop. A thread whose run left an event dispatcher, or asked the
// thread itself to stop, ends after that run: the next run gets a clean thread, as a thread of its own
// would be.
class ExecutorPool
{
public:
    static constexpr int DefaultMaxThreads = 512;
    static constexpr int DefaultIdleExpiryMs = 30000;

    explicit ExecutorPool(int maxThreads = DefaultMaxThreads, int idleExpiryMs = DefaultIdleExpiryMs);
    // Runs what is still queued, then waits for every thread. Runs that should end early must have been
    // asked to stop.
    ~ExecutorPool();
    ExecutorPool(const ExecutorPool &) = delete;
    ExecutorPool &operator=(const ExecutorPool &) = delete;

    // Called on the pool thread once a run has ended; the executor is no longer touched by the run.
    using EndHook = std::function<void(WorkflowExecutor *)>;

    // Hands the executor to a thread (WorkflowExecutor::runOnCurrentThread); returns at once. Without an
    // end hook, the run's end is signalled by QThread::finished in the executor's own thread; with one, the
    // hook is called instead, on the pool thread, and may delete the executor.
    void start(WorkflowExecutor *executor, EndHook ended = {});

    // The threads alive (busy or idle).
    int threadCount() const;

private:
    void startThreadLocked();
    void serve();
    // Joins the threads that have left their work.
    void reapEndedThreads();

    const int m_maxThreads;
    const int m_idleExpiryMs;
    mutable std::mutex m_mutex; // guards the members below
    std::condition_variable m_wake;
    std::condition_variable m_threadEnded;
    struct Run
    {
        WorkflowExecutor *executor;
        EndHook ended;
    };
    std::deque<Run> m_queue;
    std::map<std::thread::id, std::thread> m_threads;
    std::vector<std::thread> m_endedThreads; // returned from their work, still to be joined
    int m_idle = 0;
    bool m_closing = false;
};

} // namespace vek::workflow
