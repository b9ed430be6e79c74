#pragma once

#include "fakes/fakedbpg.h"

#include <QHash>
#include <QMap>
#include <QMutex>
#include <QPair>
#include <QSet>
#include <QString>

#include <functional>

namespace vek::test {

// The settings commands of the "setup" schema over in-memory tables: per-instance and shared
// parameters, the external scanner and action tables, shared secrets and the connection test.
// Register with install() after FakeDbpg::reset(). Each command can be made to fail, to answer without a
// row or to report that it changed no row.
class FakeSettingsTable
{
public:
    enum class Answer {
        Normal,
        Failure, // rc -1 with the error "<command> failed", echoing the arguments as FakeDbpg::setFailure does
        NoRow, // a result without rows
        ZeroRows, // one row holding 0
    };

    struct Item
    {
        qint64 id;
        QString name;
        QString command;
        QString cmdHash;
    };

    static constexpr const char *Scanners = "/admin/config/external/scanners";
    static constexpr const char *Actions = "/admin/config/external/actions";

    void install(FakeDbpg &dbpg);
    // Forgets every row, answer and hook.
    void clear();

    void setAnswer(const QString &command, Answer answer);
    // Runs once, inside the next call of the command, after its answer is taken and before it is
    // returned, outside the table's lock: a test can land a write while a read is under way.
    void setHook(const QString &command, std::function<void()> hook);

    // Shared parameters with the time of their last add or update.
    void setShared(const QString &path, const QString &text, qint64 time = 0);
    // Null when nothing is stored.
    QString shared(const QString &path) const;
    // Every shared path with its text.
    QMap<QString, QString> sharedValues() const;
    qint64 sharedTime(const QString &path) const;
    void setPrivate(qint16 instance, const QString &path, const QString &text);
    QString privateValue(qint16 instance, const QString &path) const;

    // Items of an external item path (Scanners or Actions); ids count from 1.
    void addItem(const QString &path, const QString &name, const QString &command, const QString &cmdHash);
    QList<Item> items(const QString &path) const;

    void setSecret(const QString &name, const QString &secret);
    QString secret(const QString &name) const;

    // Each stored add or update of the shared path is announced as the module's trigger does:
    // "on_param_changed" with the payload {"key", "last_time"} (the write's time).
    void notifyChangesOf(const QString &path);

private:
    FakeDbpg::Reply answer(const FakeDbpg::Call &call);
    void announceWrite(const FakeDbpg::Call &call, const FakeDbpg::Reply &reply);
    QList<Item> &itemList(const QString &command);
    void appendItem(QList<Item> &list, const QString &name, const QString &command, const QString &cmdHash);

    mutable QMutex m_mutex;
    QHash<QString, Answer> m_answers;
    QHash<QString, std::function<void()>> m_hooks;
    QMap<QString, QPair<QString, qint64>> m_shared;
    QMap<QPair<qint16, QString>, QString> m_private;
    QList<Item> m_scanners;
    QList<Item> m_actions;
    qint64 m_nextItemId = 1;
    QMap<QString, QString> m_secrets;
    QSet<QString> m_notified;
    FakeDbpg *m_dbpg = nullptr;
};

} // namespace vek::test
