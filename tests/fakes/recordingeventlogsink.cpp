/*
 * Writes registrations and events into a journal shared with the test, under the journal's own
 * mutex. Each reported event also wakes the threads blocked in waitForCount().
 */
#include "fakes/recordingeventlogsink.h"

#include <chrono>

namespace vek::test {

QList<RecordingEventLogSink::Event> RecordingEventLogSink::Journal::snapshot() const
{
    std::lock_guard<std::mutex> locker(mutex);
    return events;
}

bool RecordingEventLogSink::Journal::waitForCount(int count, int timeoutMs)
{
    std::unique_lock<std::mutex> locker(mutex);
    // The condition is checked before the first wait, so events reported earlier count too.
    return reported.wait_for(locker, std::chrono::milliseconds(timeoutMs), [&] { return events.size() >= count; });
}

bool RecordingEventLogSink::registerSource(const QString &sourceName)
{
    std::lock_guard<std::mutex> locker(m_journal->mutex);
    // A refusal leaves the journal as it was, so registrations counts successes only.
    if (m_journal->refuse)
        return false;
    m_journal->source = sourceName;
    m_journal->registered = true;
    ++m_journal->registrations;
    return true;
}

void RecordingEventLogSink::report(EventType type, quint32 eventId, const QByteArray &text)
{
    {
        std::lock_guard<std::mutex> locker(m_journal->mutex);
        m_journal->events.append(Event { type, eventId, QString::fromUtf8(text) });
    }
    m_journal->reported.notify_all();
}

void RecordingEventLogSink::deregisterSource()
{
    std::lock_guard<std::mutex> locker(m_journal->mutex);
    // The source name stays readable after deregistration.
    m_journal->registered = false;
}

} // namespace vek::test
