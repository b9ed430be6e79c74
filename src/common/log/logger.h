#pragma once

#include "common/log/loginfo.h"
#include "common/log/loglevel.h"
#include "common/log/logoverrides.h"

#include <QString>

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

namespace Log {

class LogOutput;

// The process-wide logger: turns an admitted call into one shared record and hands it to each running
// output whose level admits it. Outputs and overrides may be replaced while other threads log: both sit
// under a reader-biased lock, and the check of a call that nothing would admit reads two atomics only.
class Logger
{
public:
    Logger();
    ~Logger();

    // Exists before the first call and is never destroyed, so that any thread may log until the process
    // ends; its outputs are stopped, drained and joined while the application object is destroyed.
    static Logger *instance()
    {
        static Logger *const logger = createInstance();
        return logger;
    }

    // Lowest level that any registered output admits; Error when there is none.
    qint32 minimumLevel() const { return m_minimumLevel.load(std::memory_order_relaxed); }

    // The level a call with this id is logged at when its call site asks for `level`.
    qint32 levelFor(quint64 msgid, qint32 level) const
    {
        if (!m_hasOverrides.load(std::memory_order_relaxed))
            return level;
        return overriddenLevel(msgid, level);
    }

    // The call-site check: false means no fields are built and no record is made.
    bool admits(quint64 msgid, qint32 level) const { return minimumLevel() <= levelFor(msgid, level); }

    // Takes the fields over: the caller's list is left empty.
    void log(qint32 level, quint64 msgid, QString category, QString message, LogParams &&fields = LogParams());

    struct OutputEntry
    {
        qint32 level;
        std::unique_ptr<LogOutput> output;
    };

    // The logger owns the output. The overrides replace those of earlier calls.
    void addOutput(std::unique_ptr<LogOutput> output, qint32 level, const LogOverrides &overrides);
    // Starts the new outputs, puts them in place of the current ones in one step, then stops the old
    // ones and deletes each once it has written what was queued to it. Every call reaches either the
    // old or the new set. With at least one new output the overrides replace the current ones.
    void replaceOutputs(std::vector<OutputEntry> outputs, const LogOverrides &overrides);
    // Stops every output, waits until each has written what was queued to it, and deletes them.
    // The overrides stay until the next addOutput().
    void removeAllOutputs();
    void startOutputs();

    // The registered outputs with their levels, in order; the pointers are valid until the outputs are
    // next removed or replaced.
    std::vector<std::pair<qint32, const LogOutput *>> registeredOutputs() const;

private:
    Q_DISABLE_COPY(Logger)

    class ReaderLock;

    static Logger *createInstance();
    qint32 overriddenLevel(quint64 msgid, qint32 level) const;
    qint32 levelForLocked(quint64 msgid, qint32 level) const;
    static void stopAndDelete(std::vector<OutputEntry> &outputs);

    const std::unique_ptr<ReaderLock> m_lock; // guards m_overrides and m_outputs
    LogOverrides m_overrides;
    std::vector<OutputEntry> m_outputs;
    std::atomic<qint32> m_minimumLevel { Error };
    std::atomic<bool> m_hasOverrides { false };
};

} // namespace Log
