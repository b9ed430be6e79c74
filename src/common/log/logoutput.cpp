#include "common/log/logoutput.h"

#include "common/log/logformatter.h"

#include <QCoreApplication>
#include <QEvent>
#include <QtDebug>

#include <exception>

namespace Log {

namespace {

// Nothing raised by a sink may leave the output thread's event loop.
template <typename Function> void guarded(const char *what, Function &&function)
{
    try {
        function();
    } catch (const std::exception &e) {
        qWarning("Log output failed to %s: %s", what, e.what());
    } catch (...) {
        qWarning("Log output failed to %s: unknown exception", what);
    }
}

} // namespace

LogOutput::LogOutput(std::unique_ptr<LogFormatter> formatter)
    : m_formatter(std::move(formatter))
{
    Q_ASSERT(m_formatter);
    registerLogInfoType();
    moveToThread(&m_thread);
    connect(this, &LogOutput::write_signal, this, &LogOutput::write_slot, Qt::QueuedConnection);
    connect(
        &m_thread, &QThread::started, this, [this] { guarded("start", [this] { threadStarted(); }); },
        Qt::DirectConnection);
    connect(&m_thread, &QThread::finished, this, &LogOutput::stopFinished_slot, Qt::DirectConnection);
}

LogOutput::~LogOutput()
{
    // Without a stop the loop would never end and the wait below would never return.
    if (m_thread.isRunning())
        LogOutput::stop();
    m_thread.wait();
    m_thread.disconnect();
    disconnect();
}

void LogOutput::start()
{
    if (m_stopRequested.load(std::memory_order_relaxed) || m_thread.isRunning())
        return;
    m_thread.start(QThread::currentThread()->priority());
    m_running.store(true, std::memory_order_release);
}

bool LogOutput::isRunning() const
{
    return m_running.load(std::memory_order_acquire);
}

void LogOutput::stop()
{
    if (m_stopRequested.load(std::memory_order_relaxed))
        return;
    m_drainDeadline = QDeadlineTimer(m_drainTimeoutMs);
    m_stopRequested.store(true, std::memory_order_release);
    m_running.store(false, std::memory_order_release);
    m_thread.requestInterruption();
    // Posted behind every record already queued, so the loop ends only after they have been written.
    QMetaObject::invokeMethod(
        this, [this] { m_thread.quit(); }, Qt::QueuedConnection);
}

void LogOutput::write(const log_info_ptr &info)
{
    m_pending.fetch_add(1, std::memory_order_relaxed);
    emit write_signal(info);
}

bool LogOutput::wait(QDeadlineTimer deadline)
{
    return m_thread.wait(deadline);
}

void LogOutput::writeRecord(const log_info_ptr &info)
{
    writeLine(info->level, m_formatter->format(info));
}

void LogOutput::close() { }

void LogOutput::threadStarted() { }

void LogOutput::write_slot(Log::log_info_ptr in_log_info)
{
    m_pending.fetch_sub(1, std::memory_order_relaxed);
    if (m_stopRequested.load(std::memory_order_acquire) && m_drainDeadline.hasExpired()) {
        ++m_dropped;
        return;
    }
    guarded("write a record", [&] { writeRecord(in_log_info); });
}

void LogOutput::stopFinished_slot()
{
    // Records handed over after the quit was queued are still waiting; give them the same deadline.
    if (m_pending.load(std::memory_order_relaxed) != 0)
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    guarded("close", [this] { close(); });
    if (m_dropped > 0)
        qWarning("Log output dropped %d queued records that it could not write before its stop deadline", m_dropped);
    m_dropped = 0;
}

} // namespace Log
