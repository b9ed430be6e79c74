#pragma once

#include "common/log/loginfo.h"
#include "common/log/loglevel.h"
#include "common/log/logoutput.h"
#include "common/log/logoverrides.h"

#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace vek::test {

// A log output that keeps every record it is handed, for tests that check what a component logged.
// Records are written on the output thread as usual; waitForCount() lets the test catch up.
class RecordingOutput : public Log::LogOutput
{
public:
    // Without a formatter, lines() holds the message texts.
    explicit RecordingOutput(std::unique_ptr<Log::LogFormatter> formatter = nullptr);
    ~RecordingOutput() override;

    // Replaces the outputs of the process-wide logger by one started recording output, owned by the
    // logger (it lives until the next Log::Logger::removeAllOutputs()).
    static RecordingOutput *install(qint32 level = Log::Dump, const Log::LogOverrides &overrides = {});

    // Waits until at least `count` records have been written; false on time-out.
    bool waitForCount(int count, int timeoutMs = 10000) const;
    // Waits until every record logged before the call has been written here; false on time-out. Works
    // through a marker record of its own, which the accessors never show.
    bool settle(int timeoutMs = 10000);

    QList<Log::log_info_ptr> records() const;
    QStringList lines() const;
    int count() const;
    void clear();

    QList<Log::log_info_ptr> recordsWithId(quint64 msgid) const;
    bool contains(quint64 msgid) const { return !recordsWithId(msgid).isEmpty(); }
    // The first record with this id, or null.
    Log::log_info_ptr find(quint64 msgid) const;

    // Whether close() has run, i.e. the output thread has finished with the sink.
    bool isClosed() const;

    // The value of the first field with this key; a null string when there is none.
    static QString field(const Log::LogInfo &info, const QString &key);
    // Every field as "key=value", in order, joined by "|".
    static QString fieldsText(const Log::LogInfo &info);

protected:
    void writeRecord(const Log::log_info_ptr &info) override;
    void writeLine(qint32 level, const QString &line) override;
    void close() override;

private:
    // Standard primitives rather than Qt's: ThreadSanitizer sees through them without a Qt built for it.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_written;
    QList<Log::log_info_ptr> m_records;
    QStringList m_lines;
    Log::log_info_ptr m_current; // output thread only
    bool m_closed = false;
    quint64 m_settled = 0;
    std::atomic<quint64> m_marks { 0 };
};

} // namespace vek::test
