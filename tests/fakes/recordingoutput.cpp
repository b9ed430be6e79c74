/*
 * Collects log records and their formatted lines on the output thread and lets a test thread wait
 * for them. A record enters through writeRecord(), is formatted by the base class and comes back
 * through writeLine(), which stores record and line together under m_mutex. settle() sends a
 * numbered marker along the same way; writeRecord() takes it out of the stream and only advances
 * m_settled.
 */
#include "fakes/recordingoutput.h"

#include "common/log/logformatter.h"
#include "common/log/logger.h"

#include <chrono>

namespace vek::test {

namespace {

// Never used by the system's own call sites.
constexpr quint64 SettleMarkerId = ~quint64(0);

class MessageFormatter : public Log::LogFormatter
{
public:
    MessageFormatter()
        : LogFormatter(true)
    {
    }
    QString format(const Log::log_info_ptr &info) const override { return info->message; }
};

} // namespace

RecordingOutput::RecordingOutput(std::unique_ptr<Log::LogFormatter> formatter)
    : LogOutput(formatter ? std::move(formatter) : std::make_unique<MessageFormatter>())
{
}

RecordingOutput::~RecordingOutput()
{
    // Has to happen here and not in the base destructor: the output thread calls this class's
    // overrides and uses m_mutex and the lists, which no longer exist by then.
    stop();
    wait();
}

RecordingOutput *RecordingOutput::install(qint32 level, const Log::LogOverrides &overrides)
{
    Log::Logger *logger = Log::Logger::instance();
    logger->removeAllOutputs();
    auto output = std::make_unique<RecordingOutput>();
    // The move below leaves output null, so the pointer to return is taken first.
    RecordingOutput *raw = output.get();
    logger->addOutput(std::move(output), level, overrides);
    logger->startOutputs();
    return raw;
}

bool RecordingOutput::waitForCount(int count, int timeoutMs) const
{
    std::unique_lock<std::mutex> locker(m_mutex);
    // Counts the records held now, so after clear() the count starts again from zero.
    return m_written.wait_for(locker, std::chrono::milliseconds(timeoutMs), [&] { return m_records.size() >= count; });
}

bool RecordingOutput::settle(int timeoutMs)
{
    // Each call waits for its own number. If the first call times out and its marker 1 arrives
    // late, a second call still waits for 2.
    const quint64 mark = ++m_marks;
    Log::Logger::instance()->log(Log::Error, SettleMarkerId, QStringLiteral("test"), QStringLiteral("settle"),
        Log::LogParams { { QStringLiteral("mark"), QString::number(mark) } });
    std::unique_lock<std::mutex> locker(m_mutex);
    return m_written.wait_for(locker, std::chrono::milliseconds(timeoutMs), [&] { return m_settled >= mark; });
}

// Copies that share nothing with the lists the output thread appends to: a shared copy would be detached
// by the caller's first non-const access outside the lock.
QList<Log::log_info_ptr> RecordingOutput::records() const
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return QList<Log::log_info_ptr>(m_records.cbegin(), m_records.cend());
}

QStringList RecordingOutput::lines() const
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return QStringList(m_lines.cbegin(), m_lines.cend());
}

int RecordingOutput::count() const
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return int(m_records.size());
}

void RecordingOutput::clear()
{
    std::lock_guard<std::mutex> locker(m_mutex);
    // Both lists are emptied under one lock because entry i of one belongs to entry i of the
    // other. m_settled stays, since the marks keep counting up.
    m_records.clear();
    m_lines.clear();
}

QList<Log::log_info_ptr> RecordingOutput::recordsWithId(quint64 msgid) const
{
    QList<Log::log_info_ptr> result;
    std::lock_guard<std::mutex> locker(m_mutex);
    for (const Log::log_info_ptr &info : m_records) {
        if (info->msgid == msgid)
            result.append(info);
    }
    return result;
}

Log::log_info_ptr RecordingOutput::find(quint64 msgid) const
{
    // recordsWithId() takes m_mutex itself, and a std::mutex cannot be locked twice by one thread,
    // so it must not be held here.
    const QList<Log::log_info_ptr> found = recordsWithId(msgid);
    return found.isEmpty() ? nullptr : found.first();
}

bool RecordingOutput::isClosed() const
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_closed;
}

QString RecordingOutput::field(const Log::LogInfo &info, const QString &key)
{
    for (const auto &param : info.params) {
        if (param.first == key)
            return param.second;
    }
    return QString();
}

QString RecordingOutput::fieldsText(const Log::LogInfo &info)
{
    QStringList fields;
    for (const auto &param : info.params)
        fields.append(param.first + QLatin1Char('=') + param.second);
    return fields.join(QLatin1Char('|'));
}

void RecordingOutput::writeRecord(const Log::log_info_ptr &info)
{
    if (info->msgid == SettleMarkerId) {
        {
            std::lock_guard<std::mutex> locker(m_mutex);
            // The maximum keeps the value from going back when markers of concurrent calls arrive
            // out of order: 3 followed by 2 leaves 3.
            m_settled = qMax(m_settled, field(*info, QStringLiteral("mark")).toULongLong());
        }
        m_written.notify_all();
        return;
    }
    // The base formats and calls writeLine(), which pairs the line with this record.
    m_current = info;
    LogOutput::writeRecord(info);
    m_current.reset();
}

void RecordingOutput::writeLine(qint32, const QString &line)
{
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        m_records.append(m_current);
        m_lines.append(line);
    }
    m_written.notify_all();
}

void RecordingOutput::close()
{
    std::lock_guard<std::mutex> locker(m_mutex);
    m_closed = true;
}

} // namespace vek::test
