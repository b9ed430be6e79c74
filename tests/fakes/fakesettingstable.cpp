/*
 * Answers the "setup." commands of the fake database from in-memory maps and lists. install()
 * registers one handler per command; it lets answer() read or change the tables under the mutex,
 * then sends a change notification if the path is watched, runs a one-time hook and returns the
 * reply. Tests fill and inspect the same tables through the setters and getters, which take the
 * same mutex. The handlers hold a pointer to this object, so it has to outlive their use.
 */
#include "fakes/fakesettingstable.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>

namespace vek::test {

namespace {

// install() registers exactly these names and answer() tells them apart, so a new command needs an
// entry here and a branch there. Without the branch it would get the empty reply at the end of
// answer().
const QStringList &commands()
{
    static const QStringList names { "setup.fetchPrivateParameter", "setup.fetchSharedParameter",
        "setup.addPrivateParameter", "setup.addSharedParameter", "setup.updatePrivateParameter",
        "setup.updateSharedParameter", "setup.fetchExternalScanners", "setup.fetchExternalActions",
        "setup.addExternalScanner", "setup.addExternalAction", "setup.updateExternalScanner",
        "setup.updateExternalAction", "setup.getSecret", "setup.setSecret", "setup.testDbConnection" };
    return names;
}

// One row with one cell: value(1) gives [[1]]. The explicit QVariant keeps the inner list as a row
// instead of letting its cell become the row.
FakeDbpg::Reply value(const QVariant &column)
{
    return FakeDbpg::Reply::rows({ QVariant(QVariantList { column }) });
}

// Null means that the key has no row. A stored empty text still gives a row, so the caller can
// tell the two apart.
FakeDbpg::Reply textOrNoRow(const QString *text)
{
    return text ? value(*text) : FakeDbpg::Reply::rows({});
}

} // namespace

void FakeSettingsTable::install(FakeDbpg &dbpg)
{
    // Kept for announceWrite(), so the database object must live as long as the handlers are
    // called.
    m_dbpg = &dbpg;
    for (const QString &command : commands()) {
        dbpg.setHandler(command, [this](const FakeDbpg::Call &call) {
            // answer() locks the mutex and lets go of it before returning. The block below locks
            // it again, which would deadlock if the lock were still held.
            FakeDbpg::Reply reply = answer(call);
            std::function<void()> hook;
            bool notify = false;
            {
                QMutexLocker locker(&m_mutex);
                // take() removes the hook, so it runs for one call only, even when the command was
                // set to fail. A hook may use this table or set itself again, because it runs
                // unlocked.
                hook = m_hooks.take(call.command);
                notify = m_notified.contains(call.arguments.value(0).toString());
            }
            // The notification goes out before the hook runs and before the writer gets its reply.
            if (notify)
                announceWrite(call, reply);
            if (hook)
                hook();
            return reply;
        });
    }
}

// Announces shared writes that took effect. An update counts when its reply is [[1]]; [[0]], from
// a missing path or a ZeroRows answer, sends nothing. An add that fails with rc -1 sends nothing
// either.
void FakeSettingsTable::announceWrite(const FakeDbpg::Call &call, const FakeDbpg::Reply &reply)
{
    const bool added = call.command == QLatin1String("setup.addSharedParameter") && reply.rc == 0;
    const bool updated = call.command == QLatin1String("setup.updateSharedParameter")
        && reply.results.toList().value(0).toList().value(0).toInt() == 1;
    if (!added && !updated)
        return;
    // Add and update both pass path, text and time, so argument 2 is the time in either case. Path
    // "a/b" written at 1700 sends {"key":"a/b","last_time":1700}.
    const QJsonObject payload { { "key", call.arguments.value(0).toString() },
        { "last_time", call.arguments.value(2).toLongLong() } };
    m_dbpg->notify(
        QStringLiteral("on_param_changed"), QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact)));
}

void FakeSettingsTable::notifyChangesOf(const QString &path)
{
    QMutexLocker locker(&m_mutex);
    m_notified.insert(path);
}

// Item ids start at 1 again. The registered handlers and the database pointer stay, so the table
// goes on answering, now from empty tables.
void FakeSettingsTable::clear()
{
    QMutexLocker locker(&m_mutex);
    m_answers.clear();
    m_hooks.clear();
    m_shared.clear();
    m_private.clear();
    m_scanners.clear();
    m_actions.clear();
    m_nextItemId = 1;
    m_secrets.clear();
    m_notified.clear();
}

FakeDbpg::Reply FakeSettingsTable::answer(const FakeDbpg::Call &call)
{
    const QString &command = call.command;
    const QVariantList &a = call.arguments;
    QMutexLocker locker(&m_mutex);
    // A forced answer returns before any table is touched, so a write that is made to fail stores
    // nothing.
    switch (m_answers.value(command, Answer::Normal)) {
    case Answer::Normal:
        break;
    case Answer::Failure: {
        FakeDbpg::Reply reply = FakeDbpg::Reply::failure(-1, command + " failed");
        reply.echoedArguments = a;
        return reply;
    }
    case Answer::NoRow:
        return FakeDbpg::Reply::rows({});
    case Answer::ZeroRows:
        // The same reply as from an update that found no row.
        return value(0);
    }

    if (command == "setup.fetchPrivateParameter") {
        const auto it = m_private.constFind({ qint16(a.value(0).toInt()), a.value(1).toString() });
        return textOrNoRow(it == m_private.constEnd() ? nullptr : &*it);
    }
    if (command == "setup.fetchSharedParameter") {
        const auto it = m_shared.constFind(a.value(0).toString());
        return textOrNoRow(it == m_shared.constEnd() ? nullptr : &it->first);
    }
    // An add on an existing key replaces its value without an error, here and for shared
    // parameters.
    if (command == "setup.addPrivateParameter") {
        m_private.insert({ qint16(a.value(0).toInt()), a.value(1).toString() }, a.value(2).toString());
        return {};
    }
    if (command == "setup.addSharedParameter") {
        m_shared.insert(a.value(0).toString(), { a.value(1).toString(), a.value(2).toLongLong() });
        return {};
    }
    // An update never creates a row. It answers the number of rows changed: [[1]] for a known
    // instance and path, [[0]] otherwise.
    if (command == "setup.updatePrivateParameter") {
        const auto it = m_private.find({ qint16(a.value(0).toInt()), a.value(1).toString() });
        if (it == m_private.end())
            return value(0);
        *it = a.value(2).toString();
        return value(1);
    }
    if (command == "setup.updateSharedParameter") {
        const auto it = m_shared.find(a.value(0).toString());
        if (it == m_shared.end())
            return value(0);
        *it = { a.value(1).toString(), a.value(2).toLongLong() };
        return value(1);
    }
    if (command.startsWith("setup.fetchExternal")) {
        QVariantList rows;
        // The row is wrapped in a QVariant because appending a bare list would add its four cells
        // one by one.
        for (const Item &item : itemList(command))
            rows.append(QVariant(QVariantList { item.id, item.name, item.command, item.cmdHash }));
        return FakeDbpg::Reply::rows(rows);
    }
    if (command.startsWith("setup.addExternal")) {
        appendItem(itemList(command), a.value(0).toString(), a.value(1).toString(), a.value(2).toString());
        return {};
    }
    if (command.startsWith("setup.updateExternal")) {
        for (Item &item : itemList(command)) {
            if (item.id == a.value(0).toLongLong()) {
                // The id and the place in the list stay; the other three fields are replaced.
                item = { item.id, a.value(1).toString(), a.value(2).toString(), a.value(3).toString() };
                return value(1);
            }
        }
        return value(0);
    }
    if (command == "setup.getSecret") {
        const auto it = m_secrets.constFind(a.value(0).toString());
        return textOrNoRow(it == m_secrets.constEnd() ? nullptr : &*it);
    }
    if (command == "setup.setSecret") {
        m_secrets.insert(a.value(0).toString(), a.value(1).toString());
        return {};
    }
    return {}; // setup.testDbConnection
}

// The fetch commands end in the plural and the add and update commands in the singular, hence both
// tests. Other names get the actions. The reference points into the table, so the caller must hold
// the mutex while using it.
QList<FakeSettingsTable::Item> &FakeSettingsTable::itemList(const QString &command)
{
    return command.endsWith("Scanners") || command.endsWith("Scanner") ? m_scanners : m_actions;
}

// Both lists draw on one counter, so an id is unique across them: a scanner, an action and a
// scanner get 1, 2 and 3. The caller must hold the mutex.
void FakeSettingsTable::appendItem(
    QList<Item> &list, const QString &name, const QString &command, const QString &cmdHash)
{
    list.append({ m_nextItemId++, name, command, cmdHash });
}

void FakeSettingsTable::setAnswer(const QString &command, Answer answer)
{
    QMutexLocker locker(&m_mutex);
    m_answers.insert(command, answer);
}

// A hook still waiting for the same command is replaced.
void FakeSettingsTable::setHook(const QString &command, std::function<void()> hook)
{
    QMutexLocker locker(&m_mutex);
    m_hooks.insert(command, std::move(hook));
}

// Writes straight to the table, so no notification follows even for a watched path.
void FakeSettingsTable::setShared(const QString &path, const QString &text, qint64 time)
{
    QMutexLocker locker(&m_mutex);
    m_shared.insert(path, { text, time });
}

// A path without a row gives a null string here and 0 in sharedTime(). Use sharedValues() to see
// whether the row exists.
QString FakeSettingsTable::shared(const QString &path) const
{
    QMutexLocker locker(&m_mutex);
    return m_shared.value(path).first;
}

QMap<QString, QString> FakeSettingsTable::sharedValues() const
{
    QMutexLocker locker(&m_mutex);
    QMap<QString, QString> values;
    for (auto it = m_shared.constBegin(); it != m_shared.constEnd(); ++it)
        values.insert(it.key(), it->first);
    return values;
}

qint64 FakeSettingsTable::sharedTime(const QString &path) const
{
    QMutexLocker locker(&m_mutex);
    return m_shared.value(path).second;
}

void FakeSettingsTable::setPrivate(qint16 instance, const QString &path, const QString &text)
{
    QMutexLocker locker(&m_mutex);
    m_private.insert({ instance, path }, text);
}

QString FakeSettingsTable::privateValue(qint16 instance, const QString &path) const
{
    QMutexLocker locker(&m_mutex);
    return m_private.value({ instance, path });
}

void FakeSettingsTable::addItem(
    const QString &path, const QString &name, const QString &command, const QString &cmdHash)
{
    QMutexLocker locker(&m_mutex);
    // Any path other than Scanners adds to the actions, and items() reads by the same rule.
    appendItem(path == QLatin1String(Scanners) ? m_scanners : m_actions, name, command, cmdHash);
}

QList<FakeSettingsTable::Item> FakeSettingsTable::items(const QString &path) const
{
    QMutexLocker locker(&m_mutex);
    return path == QLatin1String(Scanners) ? m_scanners : m_actions;
}

void FakeSettingsTable::setSecret(const QString &name, const QString &secret)
{
    QMutexLocker locker(&m_mutex);
    m_secrets.insert(name, secret);
}

QString FakeSettingsTable::secret(const QString &name) const
{
    QMutexLocker locker(&m_mutex);
    return m_secrets.value(name);
}

} // namespace vek::test
