/*
 * Gives the output tests a formatter that passes the message through, a builder for records with
 * ready defaults, and a collector for the Qt message log. A test hands the formatter to an output,
 * writes built records to it and compares what arrives. The collector replaces the Qt message
 * handler for its lifetime and reaches its entries through one static pointer, so only one may
 * exist at a time.
 */
#pragma once

#include "common/log/logformatter.h"
#include "common/log/loginfo.h"
#include "common/log/loglevel.h"

#include <QDateTime>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

#include <memory>

namespace vek::test {

// Writes the message alone, so that tests read back exactly what they logged.
class MessageOnlyFormatter : public Log::LogFormatter
{
public:
    MessageOnlyFormatter()
        : LogFormatter(true)
    {
    }
    QString format(const Log::log_info_ptr &info) const override { return info->message; }
};

inline Log::log_info_ptr makeRecord(const QString &message, qint32 level = Log::Info, quint64 msgid = 1,
    qint64 msecs = QDateTime::currentMSecsSinceEpoch(), Log::LogParams params = {})
{
    return std::make_shared<const Log::LogInfo>(
        Log::LogInfo { level, msgid, std::move(params), QStringLiteral("common.test"), message, msecs });
}

// Collects what goes to the Qt message log while it exists.
class QtMessageCollector
{
public:
    QtMessageCollector()
    {
        // Set before the handler is installed, so that the first message already finds its
        // collector.
        s_current = this;
        m_previous = qInstallMessageHandler(&QtMessageCollector::handle);
    }
    ~QtMessageCollector()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }

    QStringList messages(QtMsgType type) const
    {
        // An output may report from its own thread while the test reads, so both sides take the
        // mutex.
        QMutexLocker locker(&m_mutex);
        QStringList result;
        for (const auto &entry : m_entries) {
            if (entry.first == type)
                result.append(entry.second);
        }
        return result;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &, const QString &message)
    {
        if (QtMessageCollector *collector = s_current) {
            QMutexLocker locker(&collector->m_mutex);
            collector->m_entries.append({ type, message });
        }
    }

    static inline QtMessageCollector *s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
    mutable QMutex m_mutex;
    QList<QPair<QtMsgType, QString>> m_entries;
};

} // namespace vek::test
