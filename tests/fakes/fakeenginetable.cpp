/*
 * Answers the "engine." database commands from in-memory tables, so that code under test can read
 * back what it wrote. install() registers one handler per command with a FakeDbpg; each call lands
 * in answer(), which applies a scripted failure or empty reply first and otherwise passes the call
 * to settingCommand() or packageCommand(). One mutex guards the tables and is held for the whole
 * command, while the public accessors take it themselves. Arguments are read by position, and the
 * table must outlive the handlers it installed.
 */
#include "fakes/fakeenginetable.h"

#include "common/update/engineid.h"

#include <QMutexLocker>
#include <QRegularExpression>

#include <algorithm>

namespace vek::test {

namespace {

// Each name needs its own branch in settingCommand() or packageCommand(). The last branch of each
// has no test, so a name added without one would run as updateArchive, or as getResultTemplate if
// it is also in the settings list of answer().
const QStringList &commands()
{
    static const QStringList names { "engine.addBlankConfiguration", "engine.isUniqueEngineFolder",
        "engine.insertPackage", "engine.setErrorPackage", "engine.getConfiguration", "engine.getEngineIdsByState",
        "engine.getSchema", "engine.fetchGlobalAVNames", "engine.selectLatestFolderById",
        "engine.getOldFolderFromDownloadTime", "engine.fetchPackageOfEngine", "engine.fetchManualUpdatable",
        "engine.fetchPackages", "engine.fetchPackagesByState", "engine.fetchPackagesStatus", "engine.getResultTemplate",
        "engine.fetchPackageStateByFolder", "engine.isPinned", "engine.fetchUpdatable", "engine.removePackage",
        "engine.saveResultTemplate", "engine.updateConfiguration", "engine.pinEngine", "engine.updateEngineSchema",
        "engine.toggleEngineOff", "engine.toggleEngineOn", "engine.updateEngineDependencyInfoById",
        "engine.updateArchive", "engine.updateState", "engine.fetchDownloaded" };
    return names;
}

// One row with one cell: oneCell(5) gives [[5]], where noRow() gives [].
FakeDbpg::Reply oneCell(const QVariant &cell)
{
    return FakeDbpg::Reply::rows({ QVariant(QVariantList { cell }) });
}

FakeDbpg::Reply noRow()
{
    return FakeDbpg::Reply::rows({});
}

// The separator is a comma and a space: "1, 2, 5" gives 1, 2 and 5, but "1,2" stays one part that
// toInt() turns into 0. An empty text gives no states, which then match no row.
QList<qint32> states(const QString &list)
{
    QList<qint32> numbers;
    for (const QString &part : list.split(QStringLiteral(", "), Qt::SkipEmptyParts))
        numbers.append(part.toInt());
    return numbers;
}

// SQL LIKE with "\" as the escape character.
bool like(const QString &text, const QString &pattern)
{
    // Builds an equivalent regular expression character by character. "a\_b%" becomes a literal
    // "a_b" followed by ".*", so it matches "a_b7" but not "axb7". A backslash at the very end has
    // nothing to escape and counts as itself.
    QString expression;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern.at(i);
        if (c == QLatin1Char('\\') && i + 1 < pattern.size())
            expression += QRegularExpression::escape(QString(pattern.at(++i)));
        else if (c == QLatin1Char('%'))
            expression += QStringLiteral(".*");
        else if (c == QLatin1Char('_'))
            expression += QLatin1Char('.');
        else
            expression += QRegularExpression::escape(QString(c));
    }
    // Anchoring makes the pattern cover the whole text, and the option lets "%" and "_" match line
    // breaks.
    return QRegularExpression(
        QRegularExpression::anchoredPattern(expression), QRegularExpression::DotMatchesEverythingOption)
        .match(text)
        .hasMatch();
}

} // namespace

// Readers take these cells by position, and firstCells() relies on the engine id coming first. The
// content type and dependency info are left out; a test sees them through packages().
QVariantList FakeEngineTable::cells(const PackageRow &row)
{
    return { row.engineId, row.version, row.name, row.type, row.folder, row.archive, row.state, row.dTime,
        row.generated ? 1 : 0 };
}

void FakeEngineTable::install(FakeDbpg &dbpg)
{
    // The handler keeps a bare pointer to this table, so it must be dropped, as FakeDbpg::reset()
    // does, before the table is destroyed. After such a reset install() has to run again.
    for (const QString &command : commands())
        dbpg.setHandler(command, [this](const FakeDbpg::Call &call) { return answer(call); });
}

void FakeEngineTable::clear()
{
    QMutexLocker locker(&m_mutex);
    m_answers.clear();
    m_packages.clear();
    m_configurations.clear();
    m_schemas.clear();
    m_pins.clear();
    m_templates.clear();
}

FakeDbpg::Reply FakeEngineTable::answer(const FakeDbpg::Call &call)
{
    // Held through the command, so that its reads and writes are one step; the command methods
    // rely on it and take no lock of their own.
    QMutexLocker locker(&m_mutex);
    // A scripted answer returns before a table is touched, so a write that is made to fail changes
    // nothing.
    switch (m_answers.value(call.command, Answer::Normal)) {
    case Answer::Normal:
        break;
    case Answer::Failure:
        return FakeDbpg::Reply::failure(-1, call.command + " failed");
    case Answer::NoRow:
        return noRow();
    }
    const QString name = call.command.mid(int(qstrlen("engine.")));
    static const QStringList settings { "addBlankConfiguration", "getConfiguration", "updateConfiguration", "getSchema",
        "updateEngineSchema", "isPinned", "pinEngine", "saveResultTemplate", "getResultTemplate" };
    if (settings.contains(name))
        return settingCommand(name, call.arguments);
    return packageCommand(name, call.arguments);
}

FakeDbpg::Reply FakeEngineTable::settingCommand(const QString &command, const QVariantList &a)
{
    if (command == "addBlankConfiguration") {
        // An existing configuration is kept, so repeating the command cannot wipe it.
        if (!m_configurations.contains(a.value(1).toString()))
            m_configurations.insert(a.value(1).toString(), QStringLiteral(""));
        return noRow();
    }
    if (command == "getConfiguration" || command == "getSchema") {
        const auto &table = command == "getSchema" ? m_schemas : m_configurations;
        const auto it = table.constFind(a.value(1).toString());
        // No entry gives no row, while an entry that holds a null value gives one row with a null
        // cell.
        return it == table.constEnd() ? noRow() : oneCell(*it);
    }
    if (command == "updateConfiguration" || command == "updateEngineSchema") {
        (command == "updateConfiguration" ? m_configurations : m_schemas).insert(a.value(1).toString(), a.value(2));
        return noRow();
    }
    if (command == "isPinned") {
        // The key is content type, then id, whatever the argument order: here they are arguments 1
        // and 2, in pinEngine 2 and 1. An engine with no entry gives no row, not a false cell.
        const auto it = m_pins.constFind({ a.value(1).toInt(), a.value(2).toString() });
        return it == m_pins.constEnd() ? noRow() : oneCell(*it);
    }
    if (command == "pinEngine") {
        m_pins.insert({ a.value(2).toInt(), a.value(1).toString() }, a.value(3).toInt() != 0);
        return oneCell(a.value(1).toString());
    }
    if (command == "saveResultTemplate") {
        m_templates.insert(a.value(0).toString(), a.value(1).toString());
        return noRow();
    }
    // getResultTemplate
    const auto it = m_templates.constFind(a.value(0).toString());
    // The template stands directly in the list, as [text], without the inner row list that
    // oneCell() adds.
    return FakeDbpg::Reply::rows(it == m_templates.constEnd() ? QVariantList() : QVariantList { *it });
}

// Narrows the table to the rows of the call's content type, which most branches then filter or
// change. The type is argument 0, 2, 4 or 3 for the four commands named here, in that order, and
// argument 1 for the rest. A missing argument reads as 0 or an empty text, because value() gives
// an invalid QVariant past the end.
FakeDbpg::Reply FakeEngineTable::packageCommand(const QString &command, const QVariantList &a)
{
    // Every package command but two carries the content type second.
    const qint32 type = command == "fetchGlobalAVNames" ? a.value(0).toInt()
        : command == "getOldFolderFromDownloadTime"     ? a.value(2).toInt()
        : command == "updateEngineDependencyInfoById"   ? a.value(4).toInt()
        : command == "insertPackage"                    ? a.value(3).toInt()
                                                        : a.value(1).toInt();
    // These pointers go into m_packages, so they hold only until it grows or shrinks.
    // insertPackage and removePackage change its size and return without using them again.
    QList<PackageRow *> mine;
    for (PackageRow &row : m_packages) {
        if (row.contentType == type)
            mine.append(&row);
    }
    const auto select = [&mine](const std::function<bool(const PackageRow &)> &keep) {
        QVariantList rows;
        for (const PackageRow *row : mine) {
            if (keep(*row))
                rows.append(QVariant(cells(*row)));
        }
        return rows;
    };
    const auto firstCells = [](const QVariantList &rows) {
        QVariantList column;
        for (const QVariant &row : rows)
            column.append(QVariant(QVariantList { row.toList().value(0) }));
        return column;
    };
    // Each row is tested once, so a row just moved is not moved again even if its new state is
    // also in the list. The reply is the number moved: [[0]], not an empty result, when nothing
    // matched.
    const auto moveStates = [&mine](const QString &genericId, const QList<qint32> &from, qint32 to) {
        int moved = 0;
        for (PackageRow *row : mine) {
            if (vek::update::genericEngineId(row->engineId) == genericId && from.contains(row->state)) {
                row->state = to;
                ++moved;
            }
        }
        return oneCell(moved);
    };
    // Rows are appended without a check for equal folders; the first one stored wins.
    const auto ofFolder = [&mine](const QString &folder) -> PackageRow * {
        const auto it = std::find_if(mine.begin(), mine.end(), [&](PackageRow *row) { return row->folder == folder; });
        return it == mine.end() ? nullptr : *it;
    };

    if (command == "isUniqueEngineFolder") {
        // The reply lists the packages that occupy the folder, passing over those in the two given
        // states, so no rows means that no other package uses it.
        const QList<qint32> left { a.value(3).toInt(), a.value(4).toInt() };
        return FakeDbpg::Reply::rows(
            select([&](const PackageRow &r) { return r.folder == a.value(2).toString() && !left.contains(r.state); }));
    }
    if (command == "insertPackage") {
        m_packages.append(
            { type, a.value(2).toString(), a.value(4).toString(), QString(), QString(), a.value(5).toString(),
                QString(), a.value(6).toInt(), a.value(7).toULongLong(), a.value(8).toInt() != 0, QString() });
        const QString genericId = a.value(1).toString();
        // The row is already stored here; the configuration decides only whether the answer is the
        // generic id or no row.
        return m_configurations.contains(genericId) ? oneCell(genericId) : noRow();
    }
    if (command == "setErrorPackage" || command == "updateState") {
        // The two commands swap their arguments: setErrorPackage has the folder at 2 and the state
        // at 3, updateState the reverse. An unknown folder changes nothing, and the reply does not
        // show it.
        const bool error = command == "setErrorPackage";
        if (PackageRow *row = ofFolder(a.value(error ? 2 : 3).toString()))
            row->state = a.value(error ? 3 : 2).toInt();
        return noRow();
    }
    if (command == "getEngineIdsByState")
        return FakeDbpg::Reply::rows(
            firstCells(select([&](const PackageRow &r) { return r.state == a.value(2).toInt(); })));
    if (command == "fetchGlobalAVNames") {
        QVariantList rows;
        for (const PackageRow *row : mine) {
            if (row->type == QLatin1String("av") && row->state != a.value(1).toInt())
                rows.append(QVariant(QVariantList { row->name, row->engineId }));
        }
        return FakeDbpg::Reply::rows(rows);
    }
    if (command == "selectLatestFolderById") {
        const QList<qint32> listed = states(a.value(3).toString());
        const PackageRow *latest = nullptr;
        for (const PackageRow *row : mine) {
            // The pattern may match the engine id or the folder. The strict comparison lets the
            // earlier row win a tie: times 5, 9, 9 select the second row.
            if ((like(row->engineId, a.value(2).toString()) || like(row->folder, a.value(2).toString()))
                && listed.contains(row->state) && (!latest || row->dTime > latest->dTime))
                latest = row;
        }
        return latest ? oneCell(latest->folder) : noRow();
    }
    if (command == "getOldFolderFromDownloadTime") {
        QVariantList rows;
        for (const PackageRow *row : mine) {
            // A row whose time equals argument 3 stays out.
            if (vek::update::genericEngineId(row->engineId) == a.value(0).toString()
                && row->dTime < a.value(3).toULongLong())
                rows.append(QVariant(QVariantList { row->folder }));
        }
        return FakeDbpg::Reply::rows(rows);
    }
    if (command == "fetchPackageOfEngine")
        return FakeDbpg::Reply::rows(select([&](const PackageRow &r) {
            // A null or missing version argument matches every version.
            return vek::update::genericEngineId(r.engineId) == a.value(2).toString() && r.state == a.value(3).toInt()
                && (a.value(4).toString().isNull() || r.version == a.value(4).toString());
        }));
    if (command == "fetchManualUpdatable") {
        const QList<qint32> listed = states(a.value(3).toString());
        QVariantList rows;
        for (const PackageRow *row : mine) {
            if (row->engineId == a.value(2).toString() && listed.contains(row->state))
                rows.append(QVariant(QVariantList { row->state, row->folder }));
        }
        return FakeDbpg::Reply::rows(rows);
    }
    if (command == "fetchPackages")
        return FakeDbpg::Reply::rows(select([&](const PackageRow &r) { return r.state != a.value(3).toInt(); }));
    if (command == "fetchPackagesByState")
        return FakeDbpg::Reply::rows(select([&](const PackageRow &r) { return r.state == a.value(2).toInt(); }));
    if (command == "fetchPackagesStatus")
        return FakeDbpg::Reply::rows(select(
            [&](const PackageRow &r) { return r.state == a.value(2).toInt() || r.state == a.value(4).toInt(); }));
    if (command == "fetchPackageStateByFolder") {
        const PackageRow *row = ofFolder(a.value(2).toString());
        return row ? oneCell(row->state) : noRow();
    }
    if (command == "fetchUpdatable" || command == "fetchDownloaded") {
        // Each argument from index 4 on is a state to leave out: six arguments exclude two states,
        // four exclude none.
        QList<qint32> left;
        for (int i = 4; i < a.size(); ++i)
            left.append(a.value(i).toInt());
        return FakeDbpg::Reply::rows(select([&](const PackageRow &r) {
            return r.engineId == a.value(2).toString() && r.version == a.value(3).toString() && !left.contains(r.state);
        }));
    }
    if (command == "removePackage") {
        const QString folder = a.value(2).toString();
        // Searches m_packages itself, because erase() needs an iterator into it, and so tests the
        // content type again. One call removes at most one row.
        const auto it = std::find_if(m_packages.begin(), m_packages.end(),
            [&](const PackageRow &row) { return row.contentType == type && row.folder == folder; });
        if (it == m_packages.end())
            return noRow();
        m_packages.erase(it);
        return oneCell(folder);
    }
    // Switching off takes a list of source states (argument 2) and the target (4); switching on
    // takes a single source (4) and the target (3).
    if (command == "toggleEngineOff")
        return moveStates(a.value(3).toString(), states(a.value(2).toString()), a.value(4).toInt());
    if (command == "toggleEngineOn")
        return moveStates(a.value(2).toString(), { a.value(4).toInt() }, a.value(3).toInt());
    if (command == "updateEngineDependencyInfoById") {
        for (PackageRow *row : mine) {
            // Several rows may share an id and version, and all of them are updated.
            if (row->engineId == a.value(0).toString() && row->version == a.value(1).toString())
                row->dependencyInfo = a.value(2).toString();
        }
        return noRow();
    }
    // updateArchive
    if (PackageRow *row = ofFolder(a.value(5).toString())) {
        row->archive = a.value(2).toString();
        row->name = a.value(3).toString();
        row->type = a.value(4).toString();
    }
    return noRow();
}

void FakeEngineTable::setAnswer(const QString &command, Answer answer)
{
    QMutexLocker locker(&m_mutex);
    // The key is the full command name, since answer() looks it up before cutting off "engine.".
    // The answer stays in force until it is replaced or clear() runs.
    m_answers.insert(command, answer);
}

void FakeEngineTable::addPackage(const PackageRow &row)
{
    QMutexLocker locker(&m_mutex);
    m_packages.append(row);
}

QList<FakeEngineTable::PackageRow> FakeEngineTable::packages() const
{
    QMutexLocker locker(&m_mutex);
    // Copied here, sharing nothing: Qt changes the rows in place once no copy shares them, after a check that
    // orders nothing with a reader that let go of its copy outside the lock.
    return QList<PackageRow>(m_packages.cbegin(), m_packages.cend());
}

void FakeEngineTable::setConfiguration(const QString &genericId, const QVariant &value)
{
    QMutexLocker locker(&m_mutex);
    m_configurations.insert(genericId, value);
}

QVariant FakeEngineTable::configuration(const QString &genericId) const
{
    QMutexLocker locker(&m_mutex);
    // An unknown id gives an invalid QVariant; hasConfiguration() tells whether there is an entry
    // at all.
    return m_configurations.value(genericId);
}

bool FakeEngineTable::hasConfiguration(const QString &genericId) const
{
    QMutexLocker locker(&m_mutex);
    return m_configurations.contains(genericId);
}

void FakeEngineTable::setSchema(const QString &genericId, const QVariant &value)
{
    QMutexLocker locker(&m_mutex);
    m_schemas.insert(genericId, value);
}

QVariant FakeEngineTable::schema(const QString &genericId) const
{
    QMutexLocker locker(&m_mutex);
    return m_schemas.value(genericId);
}

void FakeEngineTable::setPinned(qint32 contentType, const QString &genericId, bool pinned)
{
    QMutexLocker locker(&m_mutex);
    m_pins.insert({ contentType, genericId }, pinned);
}

bool FakeEngineTable::pinned(qint32 contentType, const QString &genericId) const
{
    QMutexLocker locker(&m_mutex);
    // No entry reads as false here, though the isPinned command answers the two cases differently.
    return m_pins.value({ contentType, genericId });
}

void FakeEngineTable::setResultTemplate(const QString &hash, const QString &templ)
{
    QMutexLocker locker(&m_mutex);
    m_templates.insert(hash, templ);
}

QString FakeEngineTable::resultTemplate(const QString &hash) const
{
    QMutexLocker locker(&m_mutex);
    return m_templates.value(hash);
}

} // namespace vek::test
