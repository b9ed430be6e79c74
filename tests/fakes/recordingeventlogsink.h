#pragma once

#include "common/platform/eventlogsink.h"

#include <QList>
#include <QString>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace vek::test {

// An event log that keeps what was reported to it. The journal is shared, so a test can read it after
// the sink has been handed to an output; events arrive on the output's thread.
class RecordingEventLogSink : public platform::EventLogSink
{
public:
    struct Event
    {
        EventType type;
        quint32 id;
        QString text;
    };

    struct Journal
    {
        mutable std::mutex mutex;
        std::condition_variable reported;
        QString source; // the name of the last registration
        bool registered = false;
        int registrations = 0;
        bool refuse = false; // makes registerSource() fail
        QList<Event> events;

        QList<Event> snapshot() const;
        // Waits until at least `count` events are in; false on time-out.
        bool waitForCount(int count, int timeoutMs = 10000);
    };

    explicit RecordingEventLogSink(std::shared_ptr<Journal> journal)
        : m_journal(std::move(journal))
    {
    }

    bool registerSource(const QString &sourceName) override;
    void report(EventType type, quint32 eventId, const QByteArray &text) override;
    void deregisterSource() override;

private:
    std::shared_ptr<Journal> m_journal;
};

} // namespace vek::test
