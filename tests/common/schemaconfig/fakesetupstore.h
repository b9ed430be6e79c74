#pragma once

#include "fakes/fakedbpg.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QStringList>

#include <functional>

namespace vek::test {

// The "setup" commands of the fake "dbpg" module over an in-memory document table and history table.
// Like the database trigger, a stored document is notified as "on_config_changed" with its time in
// "last_time". Register with install() after FakeDbpg::reset().
class FakeSetupStore
{
public:
    struct HistoryRow
    {
        QString patch;
        QString md5;
        qint64 time;
    };

    void install(FakeDbpg &dbpg)
    {
        m_dbpg = &dbpg;
        dbpg.setHandler("setup.getLatestConfig", [this](const FakeDbpg::Call &) {
            std::function<void()> hook;
            FakeDbpg::Reply reply;
            {
                QMutexLocker locker(&m_mutex);
                hook = m_onRead;
                if (m_failing.contains("setup.getLatestConfig"))
                    reply = FakeDbpg::Reply::failure(-1, "read failed");
                else if (m_documents.isEmpty())
                    reply = FakeDbpg::Reply::rows({});
                else
                    reply
                        = FakeDbpg::Reply::rows({ QVariant(QVariantList { m_documents.size(), m_documents.last() }) });
            }
            if (hook)
                hook();
            return reply;
        });
        dbpg.setHandler("setup.upsertConfig", [this](const FakeDbpg::Call &call) {
            {
                QMutexLocker locker(&m_mutex);
                if (m_failing.contains("setup.upsertConfig"))
                    return FakeDbpg::Reply::failure(-1, "write failed");
                if (m_latestOnly)
                    m_documents.clear();
                m_documents.append(call.arguments.value(0).toString());
            }
            notifyStored(call.arguments.value(1).toULongLong());
            return FakeDbpg::Reply();
        });
        dbpg.setHandler("setup.addHistory", [this](const FakeDbpg::Call &call) {
            const QVariantList &a = call.arguments;
            QMutexLocker locker(&m_mutex);
            if (m_failing.contains("setup.addHistory"))
                return FakeDbpg::Reply::failure(-1, "history failed");
            m_history.append({ a.value(0).toString(), a.value(1).toString(), a.value(2).toLongLong() });
            return FakeDbpg::Reply();
        });
    }

    // What another server instance does: stores a document, and the trigger notifies it.
    void storeFromElsewhere(const QString &document, quint64 time)
    {
        {
            QMutexLocker locker(&m_mutex);
            m_documents.append(document);
        }
        notifyStored(time);
    }

    // A document present before the test starts; nothing is notified.
    void preload(const QString &document)
    {
        QMutexLocker locker(&m_mutex);
        m_documents.append(document);
    }

    void setFailing(const QString &command, bool failing)
    {
        QMutexLocker locker(&m_mutex);
        if (failing)
            m_failing.insert(command);
        else
            m_failing.remove(command);
    }

    // Whether the trigger notifies stored documents (on by default).
    void setNotifying(bool notifying)
    {
        QMutexLocker locker(&m_mutex);
        m_notifying = notifying;
    }

    // Whether a notification is delivered before the write that caused it returns.
    void setDeliverBeforeReply(bool early)
    {
        QMutexLocker locker(&m_mutex);
        m_deliverBeforeReply = early;
    }

    // Whether only the latest document is kept (for benchmarks, which store without end).
    void setKeepLatestOnly(bool latestOnly)
    {
        QMutexLocker locker(&m_mutex);
        m_latestOnly = latestOnly;
    }

    // Runs in each "setup.getLatestConfig", after the reply is chosen.
    void setOnRead(std::function<void()> hook)
    {
        QMutexLocker locker(&m_mutex);
        m_onRead = std::move(hook);
    }

    QStringList documents() const
    {
        QMutexLocker locker(&m_mutex);
        return m_documents;
    }

    QList<HistoryRow> history() const
    {
        QMutexLocker locker(&m_mutex);
        return m_history;
    }

    static QString payload(quint64 time)
    {
        return QString::fromUtf8(
            QJsonDocument(QJsonObject { { "last_time", qint64(time) } }).toJson(QJsonDocument::Compact));
    }

private:
    void notifyStored(quint64 time)
    {
        bool notifying;
        bool early;
        {
            QMutexLocker locker(&m_mutex);
            notifying = m_notifying;
            early = m_deliverBeforeReply;
        }
        if (!notifying)
            return;
        m_dbpg->notify("on_config_changed", payload(time));
        if (early)
            m_dbpg->waitForDeliveries();
    }

    mutable QMutex m_mutex;
    FakeDbpg *m_dbpg = nullptr;
    QStringList m_documents;
    QList<HistoryRow> m_history;
    QSet<QString> m_failing;
    bool m_notifying = true;
    bool m_deliverBeforeReply = false;
    bool m_latestOnly = false;
    std::function<void()> m_onRead;
};

} // namespace vek::test
