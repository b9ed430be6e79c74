#pragma once

#include "fakes/fakedbpg.h"

#include <QMap>
#include <QPair>

#include <mutex>

namespace vek::test {

// The five commands of the "yara" schema over in-memory tables. Register with install() after
// FakeDbpg::reset(). Commands may run on any thread while the test reads the tables.
//
// What the table takes the database module to do:
// - "getSourcesQuery" answers the rows the test put with setSources(), as they are; "insertSourceQuery"
//   records its row apart, so the all-empty record of the facade's start never shows as a source;
// - "setIssuesQuery" keeps the last issue text per source ("" for the whole package), "resetIssuesQuery"
//   drops them all; "updateTimeQuery" records (source, seconds) in call order.
class FakeYaraTable
{
public:
    void install(FakeDbpg &dbpg)
    {
        dbpg.setHandler("yara.getSourcesQuery", [this](const FakeDbpg::Call &) {
            const std::lock_guard<std::mutex> locker(m_mutex);
            ++m_counts["yara.getSourcesQuery"];
            return FakeDbpg::Reply::rows(m_sources);
        });
        dbpg.setHandler("yara.insertSourceQuery", [this](const FakeDbpg::Call &call) {
            const std::lock_guard<std::mutex> locker(m_mutex);
            ++m_counts["yara.insertSourceQuery"];
            m_inserted.append(call.arguments.mid(1));
            return FakeDbpg::Reply();
        });
        dbpg.setHandler("yara.resetIssuesQuery", [this](const FakeDbpg::Call &) {
            const std::lock_guard<std::mutex> locker(m_mutex);
            ++m_counts["yara.resetIssuesQuery"];
            // Replaced rather than cleared: a copy handed out may still share the old table.
            m_issues = QMap<QString, QString>();
            return FakeDbpg::Reply();
        });
        dbpg.setHandler("yara.setIssuesQuery", [this](const FakeDbpg::Call &call) {
            const std::lock_guard<std::mutex> locker(m_mutex);
            ++m_counts["yara.setIssuesQuery"];
            m_issues.insert(call.arguments.value(1).toString(), call.arguments.value(2).toString());
            return FakeDbpg::Reply();
        });
        dbpg.setHandler("yara.updateTimeQuery", [this](const FakeDbpg::Call &call) {
            const std::lock_guard<std::mutex> locker(m_mutex);
            ++m_counts["yara.updateTimeQuery"];
            m_times.append({ call.arguments.value(1).toString(), call.arguments.value(2).toLongLong() });
            return FakeDbpg::Reply();
        });
    }

    // How many times the command ran; tests poll this while another thread runs commands.
    int count(const QString &command) const
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        return m_counts.value(command);
    }

    // Rows of four columns: source, type, status, integer.
    void setSources(const QVariantList &rows)
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        m_sources = rows;
    }
    void putIssues(const QString &source, const QString &text)
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        m_issues.insert(source, text);
    }
    QMap<QString, QString> issues() const
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        return m_issues;
    }
    QList<QPair<QString, qint64>> times() const
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        return m_times;
    }
    QList<QVariantList> inserted() const
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        return m_inserted;
    }

private:
    // Standard rather than Qt's, so that ThreadSanitizer sees the ordering it gives.
    mutable std::mutex m_mutex;
    QVariantList m_sources;
    QList<QVariantList> m_inserted;
    QMap<QString, QString> m_issues;
    QMap<QString, int> m_counts;
    QList<QPair<QString, qint64>> m_times;
};

} // namespace vek::test
