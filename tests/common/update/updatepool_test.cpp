/*
 * Drives an update pool against a fake engine table, scratch package folders, a recorded log and
 * recorded audits. The first tests mostly call slots directly on a pool that is not started, so
 * that a table of inputs can be checked step by step; others start the pool and look at which
 * thread does the work and what a stop request changes. IntakeTest then follows whole packages,
 * whether downloaded, extracted, generated or uploaded, from their folder through validation to
 * the stored state, the audit record and the signals. Signals are noted on the pool thread and
 * read on the test's, so their lists are shared under a mutex. Calls into a running pool mostly
 * carry a deadline, because a wrong hop between threads would show as a hang.
 */
#include "common/audit/auditlog.h"
#include "common/base/extensionmanager.h"
#include "common/base/sanitizerannotations.h"
#include "common/update/descriptorcache.h"
#include "common/update/packagedb.h"
#include "common/update/packagedescriptor.h"
#include "common/update/updatepool.h"
#include "fakes/fakeaudittable.h"
#include "fakes/fakedbpg.h"
#include "fakes/fakeenginetable.h"
#include "fifo.h"
#include "heldfile.h"
#include "packagefixture.h"
#include "poolfixture.h"
#include "updatetestutil.h"
#include "waituntil.h"

#include <QFile>
#include <QMutex>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

namespace {

using namespace vek::update;
using vek::test::FakeDbpg;
using vek::test::FakeEngineTable;
using vek::test::runWithDeadline;
using vek::test::TestPackage;

using Pool = vek::test::TestPool;
using vek::test::DatabaseRow;
using vek::test::EngineRow;

// "level msgid message key=value,…" of each "common.update" record, for comparing with a table.
QStringList updateRecords(vek::test::RecordingOutput *log)
{
    // EXPECT and not ASSERT, since ASSERT can be used only in functions that return nothing.
    EXPECT_TRUE(log->settle());
    QStringList lines;
    for (const Log::log_info_ptr &record : log->records()) {
        // Levels rise with severity, so this drops debug records along with those of other
        // categories.
        if (record->category != QLatin1String("common.update") || record->level < Log::Info)
            continue;
        QStringList fields;
        for (const auto &field : record->params)
            fields.append(field.first + QLatin1Char('=') + field.second);
        // Message and fields go in through one call of arg, which fills both places at once; a
        // percent sequence inside the message is therefore not taken for a place to fill.
        lines.append(QStringLiteral("%1 %2 %3 %4")
                         .arg(record->level)
                         .arg(record->msgid)
                         .arg(record->message, fields.join(QLatin1Char(','))));
    }
    return lines;
}

// Picks the info records out of updateRecords. The space after the number keeps a longer number
// that starts with the same digits from matching.
const QRegularExpression infoLine(QStringLiteral("^%1 ").arg(Log::Info));

// The folders in the order of the packages, joined by commas; no packages give an empty string,
// which the tables use for "nothing found".
QString folders(const Packages &packages)
{
    QStringList names;
    for (const Package &package : packages)
        names.append(package.folder);
    return names.join(QLatin1Char(','));
}

// Adds a way to see on which thread a database command runs. The pool, its two package databases
// and the fake table come from PoolFixture.
class UpdatePoolTest : public vek::test::PoolFixture
{
protected:
    // Answers the latest-folder command with `folder`, noting the thread that asked.
    void answerLatestFolder(const QString &folder)
    {
        // The folder is captured by value because the handler runs later, when a query comes, and
        // on whichever thread sends it.
        fake().setHandler("engine.selectLatestFolderById", [this, folder](const FakeDbpg::Call &) {
            askedOn.store(QThread::currentThread());
            // One row with one column.
            return FakeDbpg::Reply::rows(QVariantList { QVariant(QVariantList { folder }) });
        });
    }

    // Writes a record the way updateRecords does, so both have to change together. A place marker
    // inside the fields survives, because they are filled in last; ErrorAndRemovePackage makes use
    // of that.
    QString info(quint64 msgid, const char *message, const QString &fields) const
    {
        return QStringLiteral("%1 %2 %3 %4").arg(Log::Info).arg(msgid).arg(QLatin1String(message), fields);
    }

    // The thread of the latest latest-folder query, or null if there was none since the last
    // reset. Atomic because the pool thread writes it and the test reads it.
    std::atomic<QThread *> askedOn { nullptr };
};

// A star standing alone admits every id, the empty one included. Other entries admit an id that
// starts with them, in the same case, or that they match from end to end as an expression. Beside
// other entries a star is just such a prefix: it admits "*eng_1_windows" but not "eng_1_windows".
TEST_F(UpdatePoolTest, EngineIdFilter)
{
    struct Row
    {
        const char *name;
        QSet<QString> filter;
        const char *engineId;
        bool admitted;
    };
    const Row rows[] = {
        { "star alone admits anything", { "*" }, "any_3_linux", true },
        { "star alone admits the empty id", { "*" }, "", true },
        { "prefix admits its engines", { "eng" }, "eng_1_windows", true },
        { "prefix is case-sensitive", { "eng" }, "Eng_1_windows", false },
        { "prefix admits no other engine", { "eng" }, "oth_1_windows", false },
        { "expression matching the whole id", { "[a-z]+_\\d+_linux" }, "oth_12_linux", true },
        { "expression matching only a part", { "[a-z]+_\\d+" }, "x-oth_12_linux", false },
        { "second entry admits", { "abc", "oth.*" }, "oth_1_linux", true },
        { "empty filter admits nothing", {}, "eng_1_windows", false },
        { "star among others admits no plain id", { "*", "abc" }, "eng_1_windows", false },
        { "star among others admits a starred id", { "*", "abc" }, "*eng_1_windows", true },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The filter is handed over when the pool is made, so each row needs a new one.
        makePool(row.filter);
        EXPECT_EQ(pool->isEngineIdAllowed(QString::fromUtf8(row.engineId)), row.admitted);
    }
}

// The pool is not started, so the slots run right here on the test's thread. The expected values
// follow from the two rows the fixture stores: an engine in production (3) and a database that is
// downloaded (1).
TEST_F(UpdatePoolTest, QuerySlotsReadTheirDatabase)
{
    struct Row
    {
        const char *name;
        std::function<QString(UpdatePool &)> call;
        QString expected;
    };
    // Turns the state into its number as text, so that lookups of states and of folders fit the
    // same column; -1 is the answer when the folder is unknown for that type.
    const auto state = [](UpdatePool &p, ContentType type, const QString &folder) {
        PackageState result = PackageState::Exporting;
        p.getPackageState_slot(type, folder, &result);
        return QString::number(qint32(result));
    };
    // Makes a row's call out of a slot that fills a list through a pointer, so that the list slots
    // share one form.
    const auto list = [](void (UpdatePool::*slot)(Packages *)) {
        return [slot](UpdatePool &p) {
            Packages packages;
            (p.*slot)(&packages);
            return folders(packages);
        };
    };
    const Row rows[] = {
        { "engine packages", list(&UpdatePool::getEnginePackages_slot), EngineRow.folder },
        { "database packages", list(&UpdatePool::getDatabasePackages_slot), DatabaseRow.folder },
        { "engine status", list(&UpdatePool::getEnginePackagesStatus_slot), EngineRow.folder },
        { "database status", list(&UpdatePool::getDatabasePackagesStatus_slot), "" },
        { "global names", [](UpdatePool &p) { return QString::number(p.getGlobalAVNames().size()); }, "1" },
        { "engine by state",
            [](UpdatePool &p) { return folders(p.getEnginePackagesByState(PackageState::Production)); },
            EngineRow.folder },
        { "database by state",
            [](UpdatePool &p) { return folders(p.getDatabasePackagesByState(PackageState::Downloaded)); },
            DatabaseRow.folder },
        { "database by other state",
            [](UpdatePool &p) { return folders(p.getDatabasePackagesByState(PackageState::Production)); }, "" },
        { "engine state by folder", [&](UpdatePool &p) { return state(p, ContentType::Engine, EngineRow.folder); },
            "3" },
        { "database state by folder",
            [&](UpdatePool &p) { return state(p, ContentType::Database, DatabaseRow.folder); }, "1" },
        { "engine folder is not a database folder",
            [&](UpdatePool &p) { return state(p, ContentType::Database, EngineRow.folder); }, "-1" },
        { "other content type", [&](UpdatePool &p) { return state(p, ContentType(-1), EngineRow.folder); }, "-1" },
        { "database folder by id", [](UpdatePool &p) { return p.getDbPackagesFolderById("eng_1_windows"); },
            DatabaseRow.folder },
        { "engine folder by id",
            [](UpdatePool &p) {
                QString folder;
                // The slot answers through its pointer, and an empty string would mean that no
                // folder was found.
                p.getEnginePackagesFolderById_slot("eng_1_windows", &folder);
                return folder;
            },
            EngineRow.folder },
        { "recorded database is not new",
            [](UpdatePool &p) { return QString::number(p.isBrandNewDbPackage("eng_1_windows")); }, "0" },
        { "unknown database is new",
            [](UpdatePool &p) { return QString::number(p.isBrandNewDbPackage("new_1_linux")); }, "1" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.call(*pool), row.expected);
    }
}

// Engines and databases have a map each. A second update of the same package replaces its state,
// so e1 ends as Ready with no trace of Exporting.
TEST_F(UpdatePoolTest, ExportedStatesAreKeptPerContentType)
{
    startPool();
    runWithDeadline("exported state updates", [this] {
        pool->updateExportedEnginePackages("e1", PackageState::Exporting);
        pool->updateExportedEnginePackages("e1", PackageState::Ready);
        pool->updateExportedDatabasePackages("d1", PackageState::DownloadFailed);
    });
    EXPECT_EQ(pool->exportedEnginePackages(), (QMap<QString, PackageState> { { "e1", PackageState::Ready } }));
    EXPECT_EQ(
        pool->exportedDatabasePackages(), (QMap<QString, PackageState> { { "d1", PackageState::DownloadFailed } }));
}

// Where a public method runs its slot: before the start on the caller's thread; while the pool runs on the
// pool thread, also when the pool thread itself calls (which must not wait on its own loop).
TEST_F(UpdatePoolTest, PublicMethodsHopOntoThePoolThread)
{
    // Has the fake note the calling thread, which is what the three parts of this test compare.
    answerLatestFolder("db_folder");
    EXPECT_EQ(pool->getDbPackagesFolderById("x"), "db_folder");
    EXPECT_EQ(askedOn.load(), QThread::currentThread()) << "before the start";

    startPool();
    QString fromClient;
    // Reset first, or the thread noted by the earlier call could pass for this one's.
    askedOn.store(nullptr);
    runWithDeadline("call from a client thread", [&] { fromClient = pool->getDbPackagesFolderById("x"); });
    EXPECT_EQ(fromClient, "db_folder");
    // The pool is itself the QThread object, so its address is what currentThread gives inside its
    // loop.
    EXPECT_EQ(askedOn.load(), pool.get()) << "from a client thread";

    bool isNew = true;
    askedOn.store(nullptr);
    // The inner call comes from the pool thread itself. A blocking hop onto its own loop would
    // wait for a loop that is busy waiting, and the deadline would report it.
    runWithDeadline("call from the pool thread",
        [&] { vek::invokeBlocking(pool.get(), [&] { isNew = pool->isBrandNewDbPackage("x"); }); });
    // The fake answers with a folder, so the database counts as known; isNew starts as true, so
    // false has to come from the call.
    EXPECT_FALSE(isNew);
    EXPECT_EQ(askedOn.load(), pool.get()) << "from the pool thread";
}

// With a stop requested while the pool still runs, calls return at once with an empty or unchanged
// answer in place of a query.
TEST_F(UpdatePoolTest, StopRequestDropsCalls)
{
    startPool();
    // Asks for the stop without waiting for it, so the thread and its loop are still there to
    // receive the calls below.
    pool->requestInterruption();
    // Installed so that a call which did get through would return db_folder and leave a thread in
    // askedOn.
    answerLatestFolder("db_folder");
    struct Row
    {
        const char *name;
        std::function<QString()> call;
        QString expected;
    };
    // The expected texts are what a caller gets when nothing is done: false as 0, empty lists and
    // names, and an out-parameter as it was given.
    const Row rows[] = {
        { "brand new answers false", [this] { return QString::number(pool->isBrandNewDbPackage("new_1_linux")); },
            "0" },
        { "folder stays empty", [this] { return pool->getDbPackagesFolderById("x"); }, "" },
        { "engine list stays empty",
            [this] { return folders(pool->getEnginePackagesByState(PackageState::Production)); }, "" },
        { "database list stays empty",
            [this] { return folders(pool->getDatabasePackagesByState(PackageState::Downloaded)); }, "" },
        { "global names stay empty", [this] { return QString::number(pool->getGlobalAVNames().size()); }, "0" },
        { "state is left as given",
            [this] {
                // Staging is 2. The stored engine is in production (3), so a slot that still
                // answered would change the value.
                PackageState state = PackageState::Staging;
                // A slot does not change threads by itself as the public methods do, so the test
                // brings it to the pool thread.
                vek::invokeBlocking(
                    pool.get(), [&] { pool->getPackageState_slot(ContentType::Engine, EngineRow.folder, &state); });
                return QString::number(qint32(state));
            },
            "2" },
        { "exported state is not written",
            [this] {
                pool->updateExportedEnginePackages("e1", PackageState::Ready);
                return QString::number(pool->exportedEnginePackages().size());
            },
            "0" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QString result;
        runWithDeadline(row.name, [&] { result = row.call(); });
        EXPECT_EQ(result, row.expected);
    }
    // Of the commands used here only the latest-folder one notes its thread, so this speaks for
    // the two calls that would send it.
    EXPECT_EQ(askedOn.load(), nullptr) << "no command reached the database";
}

// Stopping leaves a debug record, and a call made afterwards still returns and does not wait for a
// loop that has ended.
TEST_F(UpdatePoolTest, StopLogsAndServesQueuedCalls)
{
    startPool();
    pool->stopAndWait();
    ASSERT_TRUE(log->settle());
    bool logged = false;
    // Other records may surround the one looked for, so the loop picks it by id and the flag
    // reports it missing.
    for (const Log::log_info_ptr &record : log->records()) {
        if (record->msgid == 4758) {
            logged = true;
            EXPECT_EQ(record->level, Log::Debug);
            EXPECT_EQ(record->category, "common.update");
            EXPECT_EQ(record->message, "Update pool thread stop triggered");
        }
    }
    EXPECT_TRUE(logged);
    // Stopped: calls are direct again and see the stop request.
    runWithDeadline("call after the stop", [this] { EXPECT_FALSE(pool->isBrandNewDbPackage("new_1_linux")); });
}

// A metadescriptor of (engine id, engine version, database version) entries; URLs and hashes name the entry.
MetaDescriptor metaDescriptor(const QString &path, const QList<QStringList> &entries)
{
    QByteArray yaml;
    int n = 0;
    for (const QStringList &e : entries) {
        const QByteArray i = QByteArray::number(++n);
        // The versions are quoted, so that a value like 1 stays a string and an empty one stays an
        // empty string.
        yaml += "- engine_id: " + e[0].toUtf8() + "\n  engine_package_version: \"" + e[1].toUtf8()
            + "\"\n  engine_url: http://u/e" + i + "\n  engine_descriptor_hash: he" + i
            + "\n  database_package_version: \"" + e[2].toUtf8() + "\"\n  database_url: http://u/d" + i
            + "\n  database_descriptor_hash: hd" + i + "\n";
    }
    QFile file(path);
    // EXPECT because the function returns a value. If the open fails the test goes on and the
    // parse below meets no file content.
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(yaml);
    // Closed before parsing, since the write may still be buffered until then.
    file.close();
    MetaDescriptor descriptor(path, true);
    descriptor.parse();
    return descriptor;
}

// Turns a metadescriptor into the list of files to fetch. Among entries for the same engine the
// one with the larger API version, the number inside the id, wins; on a tie the first stays, and
// an id without a number replaces nothing. The rows then check how stored packages, pins and the
// filter cut the list down, and what happens to the older packages in the table and on disk.
TEST_F(UpdatePoolTest, DownloadList)
{
    using Row0 = FakeEngineTable::PackageRow;
    // An old package as the table holds it. Its folder ends in _OLDOLD, the form of a generated
    // suffix, so that the checks below can tell it from folders made by the call. State 0 is
    // downloading, 1 downloaded, 3 production, 4 removed and 9 disabled.
    const auto stored = [](qint32 type, const char *id, qint32 state) {
        return Row0 { type, id, "1.0", "Eng", "av", QString(id) + "_OLDOLD", "", state, 1, false, {} };
    };
    // The last three fields have defaults, so a row names them only when it departs from them.
    struct Row
    {
        const char *name;
        QList<QStringList> entries;
        QList<Row0> rows;
        QString expected; // "url hash path" per file, random folder suffix as "_*"
        QString storedAfter; // "type:folder:state" of the rows other than the new ones
        QSet<QString> filter = { "*" };
        // Lets a database be fetched even though its entry has no engine version; without it, such
        // an entry yields nothing.
        bool databaseWithoutEngine = false;
        // Pins the engine and its database together.
        bool pinned = false;
    };
    // What is expected when the second entry wins: first the engine's descriptor, then the
    // database's. The folders are named after the engine id, with a random suffix.
    const QString e2 = "http://u/e2 he2 engines/eng_2_windows_*;http://u/d2 hd2 databases/eng_2_windows_*";
    // The same two folders, but fetched from the first entry.
    const QString e1 = "http://u/e1 he1 engines/eng_2_windows_*;http://u/d1 hd1 databases/eng_2_windows_*";
    // The last rows treat engine and database apart. A stored engine with a larger API version
    // holds back the new engine but not the database, so only the d1 file is left, whereas a
    // disabled engine holds back both.
    const Row rows[] = {
        { "larger API version wins", { { "eng_1_windows", "1", "1" }, { "eng_2_windows", "2", "2" } }, {}, e2, "" },
        { "larger API version wins first", { { "eng_2_windows", "2", "2" }, { "eng_1_windows", "1", "1" } }, {}, e1,
            "" },
        { "equal API versions keep the first", { { "eng_2_windows", "2", "2" }, { "eng_2_windows", "3", "3" } }, {}, e1,
            "" },
        { "id without API version replaces nothing", { { "eng_2_windows", "2", "2" }, { "eng_windows", "3", "3" } }, {},
            e1, "" },
        { "keys in ascending order", { { "zed_2_linux", "1", "1" }, { "eng_2_windows", "2", "2" } }, {},
            e2 + ";http://u/e1 he1 engines/zed_2_linux_*;http://u/d1 hd1 databases/zed_2_linux_*", "" },
        { "no engine version, no database", { { "eng_2_windows", "", "2" } }, {}, "", "" },
        { "database without engine", { { "eng_2_windows", "", "2" } }, {}, "http://u/d1 hd1 databases/eng_2_windows_*",
            "", { "*" }, true },
        { "refused by the filter", { { "eng_2_windows", "2", "2" } }, {}, "", "", { "oth" } },
        { "pinned", { { "eng_2_windows", "2", "2" } }, {}, "", "", { "*" }, false, true },
        { "disabled engine", { { "eng_2_windows", "2", "2" } }, { stored(0, "eng_2_windows", 9) }, "",
            "0:eng_2_windows_OLDOLD:9" },
        { "stored larger API version blocks", { { "eng_2_windows", "2", "2" } }, { stored(0, "eng_3_windows", 3) },
            "http://u/d1 hd1 databases/eng_2_windows_*", "0:eng_3_windows_OLDOLD:3" },
        { "production stays", { { "eng_2_windows", "2", "2" } }, { stored(0, "eng_1_windows", 3) }, e1,
            "0:eng_1_windows_OLDOLD:3" },
        { "downloading is deleted", { { "eng_2_windows", "2", "2" } }, { stored(1, "eng_1_windows", 0) }, e1, "" },
        { "downloaded becomes removed", { { "eng_2_windows", "2", "2" } }, { stored(1, "eng_1_windows", 1) }, e1,
            "1:eng_1_windows_OLDOLD:4" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Starts the row from an empty table, without the two packages the fixture stores and
        // without those of the row before.
        table.clear();
        table.install(fake());
        for (const Row0 &r : row.rows) {
            table.addPackage(r);
            // Gives the stored package a real folder, so that its removal can be seen on disk.
            tmp.writeFile((r.contentType == 0 ? "engines/" : "databases/") + r.folder + "/packagedescriptor.yml", "x");
        }
        // Pins are kept under the id without its API number, so a pin on eng_windows holds for
        // eng_1_windows and eng_2_windows alike.
        table.setPinned(0, "eng_windows", row.pinned);
        table.setPinned(1, "eng_windows", row.pinned);
        makePool(row.filter);
        pool->setDatabaseWithoutEngine(row.databaseWithoutEngine);
        RemoteFileList list;
        pool->getPackageDownloadList_slot(metaDescriptor(tmp.filePath("meta.yml"), row.entries), &list);
        QStringList files;
        for (const RemoteFile &file : list) {
            EXPECT_FALSE(file.flag);
            // The metadescriptor carries hashes but no sizes, so the size stays unknown.
            EXPECT_EQ(file.size, -1);
            // The target folder has to be there when the list is handed out.
            EXPECT_TRUE(QFileInfo(QFileInfo(file.path).path()).isDir()) << file.path.toStdString();
            // Reduces a path to its folder and masks the random part: a file in
            // engines/eng_2_windows_a1B2c3 is compared as engines/eng_2_windows_*.
            files.append(file.url.toString() + ' ' + file.hash + ' '
                + QDir(tmp.path())
                      .relativeFilePath(QFileInfo(file.path).path())
                      .replace(QRegularExpression("_[A-Za-z0-9]{6}$"), "_*"));
        }
        EXPECT_EQ(files.join(';'), row.expected);
        QStringList after;
        for (const auto &r : table.packages()) {
            // Leaves out rows the call itself added, whose folder names are random.
            if (r.folder.endsWith("_OLDOLD"))
                after.append(QStringLiteral("%1:%2:%3").arg(r.contentType).arg(r.folder).arg(r.state));
        }
        EXPECT_EQ(after.join(';'), row.storedAfter);
        for (const Row0 &r : row.rows) {
            // A folder stays as long as its row does and the row is not marked removed. For
            // "1:eng_1_windows_OLDOLD:4" the name is found but the text ends in 4, so the folder
            // has to be gone. Looking at the end of the whole text works because a row of this
            // table stores at most one package.
            const bool kept = row.storedAfter.contains(r.folder + ":") && !row.storedAfter.endsWith(":4");
            EXPECT_EQ(
                QFileInfo::exists(tmp.filePath((r.contentType == 0 ? "engines/" : "databases/") + r.folder)), kept);
        }
    }
}

// A package marked removed for a newer one leaves the descriptor cache: its path is read afresh (and, the
// folder being gone, found unreadable) instead of served from the cache.
TEST_F(UpdatePoolTest, ReplacedPackageLeavesTheDescriptorCache)
{
    const QString folder = "eng_1_windows_OLDOLD";
    // State 1, downloaded, is the one that a newer version turns into removed, as DownloadList
    // shows.
    table.addPackage({ 1, "eng_1_windows", "1.0", "Eng", "av", folder, "", 1, 1, false, {} });
    const QString path = vek::test::TestPackage().write(
        tmp.filePath("databases/" + folder), vek::test::TestPackage::Signing::Unsigned);
    // The cache is asked by path, so the test has to spell the path exactly as the pool does, or
    // the checks below would look at a different entry.
    ASSERT_EQ(path, QDir(databases->packagesDir()).absoluteFilePath(folder + "/packagedescriptor.yml"));
    // The first read puts the descriptor into the cache.
    ASSERT_NE(cachedDescriptor(path, true), nullptr);
    RemoteFileList list;
    pool->getPackageDownloadList_slot(
        metaDescriptor(tmp.filePath("meta.yml"), { { "eng_2_windows", "2", "2" } }), &list);
    // The engine and the database of the one entry. That the new database is listed shows that the
    // old one was replaced.
    EXPECT_EQ(list.size(), 2);
    // thrownBy answers "(none)" when nothing was thrown. A cached descriptor would be returned
    // without a throw, although its file no longer exists.
    EXPECT_NE(vek::test::thrownBy([&] { cachedDescriptor(path, true); }), "(none)");
    // The cache is reached through free functions and not through the pool, so an entry could
    // outlive this test.
    removeCachedDescriptor(path);
}

// Type 0 pins the engine, 1 the database and -1 both, with a message of its own for each outcome.
// The engine is asked first, and if it refuses, the database is left alone and no info record is
// written. An unknown type changes neither the pins nor the caller's flag.
TEST_F(UpdatePoolTest, Pinning)
{
    struct Row
    {
        const char *name;
        qint32 type;
        bool state;
        bool refused;
        bool ok; // as the call leaves it; the caller passes !ok, or true for a type that must leave it
        QString record;
        bool enginePinned;
        bool databasePinned;
    };
    // The record names the id as the caller gave it, while the pin is stored under eng_windows.
    const QString id = QStringLiteral("engineId=eng_1_windows");
    const Row rows[] = {
        { "engine pinned", 0, true, false, true, info(3632, "Engine is pinned", id), true, false },
        { "engine unpinned", 0, false, false, true, info(3633, "Engine is unpinned", id), false, false },
        { "database pinned", 1, true, false, true, info(3630, "Database is pinned", id), false, true },
        { "database unpinned", 1, false, false, true, info(3631, "Database is unpinned", id), false, false },
        { "both pinned", -1, true, false, true, info(3634, "Engine and database are pinned", id), true, true },
        { "both unpinned", -1, false, false, true, info(3635, "Engine and database are unpinned", id), false, false },
        { "both, engine refuses", -1, true, true, false, "", false, false },
        { "engine refuses", 0, true, true, false, "", false, false },
        { "other type leaves ok", 2, true, false, true, "", false, false },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        table.setPinned(0, "eng_windows", false);
        table.setPinned(1, "eng_windows", false);
        // Set in each row, so that a refusal does not carry over into the next.
        table.setAnswer(
            "engine.pinEngine", row.refused ? FakeEngineTable::Answer::Failure : FakeEngineTable::Answer::Normal);
        fake().setRecordCalls(true);
        log->clear();
        // Earlier rows may have left calls in the record, so the number is taken before the call
        // and subtracted afterwards.
        const int asked = fake().calls("engine.pinEngine").size();
        // Starts as the opposite of what is expected, so that a slot which forgets to answer fails
        // the row. For type 2 it starts as true and has to stay so.
        bool ok = row.type == 2 || !row.ok;
        pool->setPackagePinned_slot("eng_1_windows", ContentType(row.type), row.state, &ok);
        EXPECT_EQ(ok, row.ok);
        // Only info lines are compared, so that a warning about a refusal does not disturb the
        // rows with an empty record.
        const QStringList infos = updateRecords(log).filter(infoLine);
        EXPECT_EQ(infos.join('\n'), row.record);
        EXPECT_EQ(table.pinned(0, "eng_windows"), row.enginePinned);
        EXPECT_EQ(table.pinned(1, "eng_windows"), row.databasePinned);
        // With both asked for, exactly one call may have reached the fake: the engine's.
        if (row.refused && row.type == -1) {
            EXPECT_EQ(fake().calls("engine.pinEngine").size() - asked, 1) << "database asked after the engine refused";
        }
        fake().setRecordCalls(false);
    }
}

// Asked for both content types, a package counts as pinned only if engine and database are pinned,
// and as updatable only if both are.
TEST_F(UpdatePoolTest, PinnedAndUpdatableQueries)
{
    struct Row
    {
        const char *name;
        bool enginePinned;
        bool databasePinned;
        qint32 type;
        bool pinned; // the caller passes !pinned for a type that must leave it
    };
    const Row rows[] = {
        { "engine pinned", true, false, 0, true },
        { "database pinned", false, true, 1, true },
        { "both asked, only database pinned", false, true, -1, false },
        { "both asked, only engine pinned", true, false, -1, false },
        { "both asked, both pinned", true, true, -1, true },
        { "other type leaves the answer", true, true, 5, false },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        table.setPinned(0, "eng_windows", row.enginePinned);
        table.setPinned(1, "eng_windows", row.databasePinned);
        // The opposite of the expected answer, so that it has to be overwritten. For type 5 both
        // pins are set and the value starts as false; an answer would turn it into true.
        bool pinned = row.type == 5 ? false : !row.pinned;
        pool->isPackagePinned_slot("eng_1_windows", ContentType(row.type), &pinned);
        EXPECT_EQ(pinned, row.pinned);
    }
    // The fake reports a version as updatable unless a row of it is in download_failed or staging.
    table.addPackage({ 1, "eng_1_windows", "3.0", "Eng", "av", "eng_1_windows_CCCCCC", "c.zip", 2, 300, false, {} });
    // Starts as true, so the first refusal has to come from the slot.
    bool updatable = true;
    pool->isPackageUpdatable_slot("eng_1_windows", "3.0", ContentType::Database, &updatable);
    EXPECT_FALSE(updatable) << "a staged version";
    // The engine would agree, having no row of version 3.0, so the refusal comes from the staged
    // database.
    pool->isPackageUpdatable_slot("eng_1_windows", "3.0", ContentType(-1), &updatable);
    EXPECT_FALSE(updatable) << "both asked, database refuses";
    pool->isPackageUpdatable_slot("eng_1_windows", "3.0", ContentType::Engine, &updatable);
    EXPECT_TRUE(updatable) << "the engine has no such version";
}

// From a client thread the two questions hop onto the pool thread; the answer is "not pinned and updatable".
TEST_F(UpdatePoolTest, PackageApplicability)
{
    // A database package, so the pins and rows that matter below are those of type 1.
    const QString path = vek::test::TestPackage()
                             .set("content_type", "database")
                             .set("engine.id", "eng_1_windows")
                             .set("package_version", "3.0")
                             .write(tmp.filePath("descriptor"), vek::test::TestPackage::Signing::Unsigned);
    // Opened with true as the second argument, as the descriptor is written without a signature.
    PackageDescriptor descriptor(path, true);
    descriptor.parse();
    struct Row
    {
        const char *name;
        bool pinned;
        // Stored under the very version the descriptor names, since being updatable is a question
        // of id and version together.
        qint32 stagedState; // of a stored row of version 3.0; -1: none
        bool applicable;
    };
    const Row rows[] = {
        { "free and updatable", false, -1, true },
        { "pinned", true, -1, false },
        { "version staged", false, 2, false },
    };
    // Started once for the three rows. The table is exchanged between the calls, and a call has
    // returned before the next row begins.
    startPool();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        table.clear();
        table.install(fake());
        table.setPinned(1, "eng_windows", row.pinned);
        if (row.stagedState >= 0)
            table.addPackage(
                { 1, "eng_1_windows", "3.0", "Eng", "av", "eng_1_windows_DDDDDD", "", row.stagedState, 1, false, {} });
        // Starts as the opposite, so that a missing answer is noticed.
        bool applicable = !row.applicable;
        runWithDeadline("applicability", [&] { applicable = pool->isPackageApplicable(descriptor); });
        EXPECT_EQ(applicable, row.applicable);
    }
}

// Switching an engine off puts its row into state 9 and calls a hook with the id; switching it on
// again brings the row back as downloaded (1).
TEST_F(UpdatePoolTest, DisableAndEnableEngine)
{
    bool ok = false;
    // The stored engine is eng_1_windows, yet an id with API version 7 disables it: the number
    // does not count here.
    pool->disableEngine_slot("eng_7_windows", &ok);
    EXPECT_EQ(table.packages().at(0).state, 9);
    EXPECT_TRUE(ok);
    // The hook receives the id as given, with its 7.
    EXPECT_EQ(pool->disabledEngines, QStringList { "eng_7_windows" });
    pool->enableEngine_slot("eng_1_windows", &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(table.packages().at(0).state, 1) << "back as downloaded";

    table.setAnswer("engine.toggleEngineOff", FakeEngineTable::Answer::Failure);
    // Emptied so that an entry found below could only come from the refused call.
    pool->disabledEngines.clear();
    pool->disableEngine_slot("eng_1_windows", &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(pool->disabledEngines.isEmpty()) << "hook called after a failure";
}

// errorPackage_slot keeps the row and marks it 8, removePackage_slot deletes it, and both then
// remove the folder. Which database is asked depends on the folder's place, and the folder itself
// goes only if it lies below that database's root.
TEST_F(UpdatePoolTest, ErrorAndRemovePackage)
{
    struct Row
    {
        const char *name;
        bool remove; // removePackage_slot, else errorPackage_slot
        QString dir; // below the scratch folder
        // Production (3) is the starting value, so 3 means that the engine's row was left alone.
        qint32 engineState; // of EngineRow afterwards; -1: row deleted
        qint32 databaseState; // of the database row named like the folder afterwards
        QStringList records; // %1: the folder's absolute path
        quint64 refused = 0; // the WARNING of a folder not below its root, which then stays
    };
    const QString engineFolder = "engines/" + EngineRow.folder;
    const QString databaseFolder = "databases/" + DatabaseRow.folder;
    // Starts with the same characters as the engine root, so a comparison of plain text without
    // the separator would wrongly take it for a folder inside.
    const QString siblingFolder = "engines2/" + EngineRow.folder;
    // The marker in the fields is still open after info has run and is filled by the arg call in
    // the table.
    const QString marked = info(1097, "Package has been marked failed", "directory=%1");
    const QString removed = info(614, "Package has been removed", "directory=%1");
    // The %2 in the records stands for the folder's absolute path, which is put in further down
    // once the row's folder exists. In the last row the database row of the same folder name is
    // marked 8, the engine row stays at 3, and the folder stays on disk with warning 1099.
    const Row rows[] = {
        { "engine package failed", false, engineFolder, 8, 1,
            { marked.arg(EngineRow.folder), info(1786, "Package folder was removed", "directory=%2") } },
        { "database package failed", false, databaseFolder, 3, 8,
            { marked.arg(DatabaseRow.folder), info(1786, "Package folder was removed", "directory=%2") } },
        { "engine package removed", true, engineFolder, -1, 1,
            { removed.arg(EngineRow.folder), info(615, "Package folder was removed", "directory=%2") } },
        // Beside the engine root but not in it: the database's rows are addressed, and the folder is not one
        // of theirs.
        { "folder beside the engine root", false, siblingFolder, 3, 8, { marked.arg(EngineRow.folder) }, 1099 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        table.clear();
        table.install(fake());
        table.addPackage(EngineRow);
        table.addPackage(DatabaseRow);
        // A database row of the engine package's folder name shows which database a folder went to.
        table.addPackage({ 1, "eng_1_windows", "2.0", "Eng", "av", EngineRow.folder, "", 1, 200, false, {} });
        // Made anew for each row, because the slots delete it.
        const QString path = tmp.mkdir(row.dir);
        tmp.writeFile(row.dir + "/packagedescriptor.yml", "x");
        log->clear();
        if (row.remove)
            pool->removePackage_slot(QDir(path));
        else
            pool->errorPackage_slot(QDir(path));
        // The folder survives exactly when its removal was refused.
        EXPECT_EQ(QFileInfo::exists(path), row.refused != 0);
        EXPECT_EQ(problemIds(), row.refused ? QList<quint64> { row.refused } : QList<quint64>());
        // Stays at -1 when the loop finds no row, which is how a deleted one is recognised.
        qint32 engineState = -1;
        qint32 databaseState = -1;
        for (const auto &stored : table.packages()) {
            if (stored.contentType == 0 && stored.folder == EngineRow.folder)
                engineState = stored.state;
            if (stored.contentType == 1 && stored.folder == QDir(path).dirName())
                databaseState = stored.state;
        }
        EXPECT_EQ(engineState, row.engineState);
        EXPECT_EQ(databaseState, row.databaseState);
        QStringList expected;
        // Each text is copied first, since replace changes the string it is called on.
        for (const QString &record : row.records)
            expected.append(QString(record).replace("%2", QDir(path).absolutePath()));
        // Compares order and number too: the marking is logged before the removal of the folder.
        EXPECT_EQ(updateRecords(log).filter(infoLine), expected);
    }
}

// Removes a folder only if the given name is a direct entry of the root. Names that lead to the
// root itself, above it, beside it or more than one level down are refused and nothing is touched.
TEST_F(UpdatePoolTest, RemoveFolderSafely)
{
    struct Row
    {
        const char *name;
        // Passed on unchanged, dots and slashes included.
        QString folder;
        bool removed;
        QString gone; // below the scratch folder; empty: nothing
    };
    // "pkg_1/.." begins with an existing package and still ends at the root, so judging a name by
    // how it starts would not be enough.
    const Row rows[] = {
        { "package folder", "pkg_1", true, "engines/pkg_1" },
        { "empty name", "", false, "" },
        { "missing folder", "nothing", false, "" },
        { "the root itself", ".", false, "" },
        { "the root by a detour", "pkg_1/..", false, "" },
        { "folder beside the root", "../engines2/x", false, "" },
        { "the parent", "..", false, "" },
        { "nested path", "pkg_1/sub", false, "" },
        // Unlinked: removing through the link would empty the folder beside the root.
        { "link to a folder beside the root", "link", true, "engines/link" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Written again for each row, so that a removal in one row does not show in the next.
        const QStringList kept { "engines/pkg_1/a", "engines/pkg_1/sub/a", "engines2/x/a", "engines/other/a" };
        for (const QString &file : kept)
            tmp.writeFile(file, "x");
        // From the second row on the link is already there and the call changes nothing.
        QFile::link(tmp.filePath("engines2/x"), tmp.filePath("engines/link"));
        EXPECT_EQ(Pool::removeFolderSafely(QDir(tmp.filePath("engines")), row.folder), row.removed);
        // engines/link/a is the same file as engines2/x/a, seen through the link. With the link
        // gone the first path no longer exists, while the second has to.
        for (const QString &file : kept + QStringList { "engines/link/a" }) {
            const bool expectGone = !row.gone.isEmpty() && file.startsWith(row.gone + "/");
            EXPECT_EQ(QFileInfo::exists(tmp.filePath(file)), !expectGone) << file.toStdString();
        }
    }
}

// Folders below the engine root belong to the engine database and everything else falls to the
// other one, even a path outside both roots or one that merely starts like the engine root.
TEST_F(UpdatePoolTest, PackageDbForDir)
{
    EXPECT_EQ(pool->packageDbForDir(QDir(tmp.filePath("engines/pkg"))), engines.get());
    EXPECT_EQ(pool->packageDbForDir(QDir(tmp.filePath("databases/pkg"))), databases.get());
    EXPECT_EQ(pool->packageDbForDir(QDir(tmp.filePath("engines2/pkg"))), databases.get());
    EXPECT_EQ(pool->packageDbForDir(QDir(tmp.filePath("elsewhere"))), databases.get());
}

// Missing target folders are created, a file that already exists is not overwritten, and a name
// without a source file is passed over without leaving an empty file behind.
TEST_F(UpdatePoolTest, CopyFiles)
{
    tmp.writeFile("source/a.dat", "a");
    tmp.writeFile("source/sub/deep/b.dat", "b");
    tmp.writeFile("target/a.dat", "old");
    startPool();
    runWithDeadline("copy files", [this] {
        pool->copyFiles(
            QDir(tmp.filePath("source")), QDir(tmp.filePath("target")), { "a.dat", "sub/deep/b.dat", "missing" });
    });
    EXPECT_EQ(tmp.readFile("target/a.dat"), "old") << "an existing file is kept";
    EXPECT_EQ(tmp.readFile("target/sub/deep/b.dat"), "b");
    EXPECT_FALSE(QFileInfo::exists(tmp.filePath("target/missing")));
}

// Watches the signals the pool emits on its own thread, and prepares package rows and folders.
class IntakeTest : public UpdatePoolTest
{
protected:
    // Connects to the pool that exists at this moment, so it has to be called again after makePool
    // has replaced it, and before the work whose signals are wanted.
    void watch()
    {
        // A direct connection runs the lambda inside the emit, on the emitting thread. The list
        // thus keeps the order in which the signals were sent, and needs the lock.
        QObject::connect(
            pool.get(), &UpdatePool::packageValidated_signal, pool.get(),
            [this](PackageState state) {
                const QMutexLocker locker(&mutex);
                validated.append(qint32(state));
            },
            Qt::DirectConnection);
        QObject::connect(
            pool.get(), &UpdatePool::packageReady_signal, pool.get(),
            [this](const QString &engineId, ContentType type) {
                const QMutexLocker locker(&mutex);
                ready.append(QStringLiteral("%1/%2").arg(engineId).arg(qint32(type)));
            },
            Qt::DirectConnection);
    }
    // Returns a copy made under the lock, which the caller can compare while the pool goes on
    // appending.
    QList<qint32> validatedStates()
    {
        const QMutexLocker locker(&mutex);
        return validated;
    }
    QStringList readyPackages()
    {
        const QMutexLocker locker(&mutex);
        return ready;
    }
    // Waits for at least the given number. Tests compare the whole list afterwards, so a signal
    // too many is still noticed.
    bool waitValidated(int count)
    {
        return vek::test::waitUntil([&] { return validatedStates().size() >= count; });
    }
    // Runs work on the pool thread, where the slots belong; the hand-off is one ThreadSanitizer follows.
    void onPool(const std::function<void()> &work)
    {
        runWithDeadline("work on the pool thread", [&] { vek::invokeBlocking(pool.get(), work); });
    }
    // "type|action|code|details|user" of each "update" record.
    QStringList auditRows() const
    {
        // Records pile up over the rows of a table, so callers remember the size before their step
        // and compare only what follows.
        QStringList rows;
        for (const auto &record : audits.records()) {
            if (record.category == "update")
                rows.append(QStringLiteral("%1|%2|%3|%4|%5")
                                .arg(record.type, record.action)
                                .arg(record.code)
                                .arg(record.details, record.user));
        }
        return rows;
    }
    QDir root(ContentType type) const
    {
        return QDir(type == ContentType::Engine ? engines->packagesDir() : databases->packagesDir());
    }
    // A package row and its folder below the root of its content type.
    QDir addPackageRow(ContentType type, const QString &engineId, const QString &folder, qint32 state = 0,
        const QString &version = "1.0.0")
    {
        // The default state 0 is downloading, the state in which a package waits for its files to
        // be handed over.
        table.addPackage(
            { qint32(type), engineId, version, "Test Engine", "av", folder, "package.zip", state, 300, false, {} });
        root(type).mkpath(folder);
        // An absolute path, ready to be handed to the pool.
        return QDir(root(type).absoluteFilePath(folder));
    }
    // -1 when the folder has no row.
    qint32 storedState(const QString &folder) const
    {
        // Looks at the folder name alone, so a test has to use different names for engines and
        // databases.
        for (const FakeEngineTable::PackageRow &row : table.packages()) {
            if (row.folder == folder)
                return row.state;
        }
        return -1;
    }
    // Collects both content types, in the table's order.
    QList<FakeEngineTable::PackageRow> rowsOf(const QString &engineId) const
    {
        QList<FakeEngineTable::PackageRow> rows;
        for (const FakeEngineTable::PackageRow &row : table.packages()) {
            if (row.engineId == engineId)
                rows.append(row);
        }
        return rows;
    }

    // Guards the two lists below, which the pool thread fills while the test reads them.
    QMutex mutex;
    QList<qint32> validated;
    // Entries have the form id/type, so that an engine reads "eng_1_linux/0".
    QStringList ready;
};

// The beginning of an engine's audit row. Tests append the code, 0 for success or 1 for an error,
// and the details.
const QString Audited = QStringLiteral("Test Engine (linux)|engine|");

// Update method "file": each listed file has a URL of its own.
void fileMethod(TestPackage &package)
{
    package.set("update_method", "file");
    // By reference, so that the caller's package is changed.
    for (TestPackage::File &file : package.files)
        file.url = "https://updates.invalid/" + file.name;
}

// Hands over a package folder and follows it through validation. A good package ends as downloaded
// (1), or as 9 if its engine is disabled. One that did not arrive whole ends as 8 and loses its
// row and folder at once, while one with invalid content is kept in state 7 until the next
// download list replaces it.
TEST_F(IntakeTest, DownloadedPackageIsValidatedAndRecorded)
{
    // What lies in the folder when it is handed over: everything, the descriptor with the files
    // beside it, the descriptor alone, or nothing.
    enum class Layout { Archive, LooseFiles, DescriptorOnly, Empty };
    struct Row
    {
        const char *name;
        Layout layout;
        std::function<void(TestPackage &)> change;
        bool engineDisabled;
        // The state carried by the signal. It can differ from the stored one: a failed download is
        // signalled as 8 after its row has gone.
        qint32 validated;
        qint32 stored; // -1: row and folder removed
        QString audit;
        bool ready;
        quint64 warning; // 0: none at all
        bool offeredAgain = false; // the next download list fetches the version again
    };
    const auto none = [](TestPackage &) {};
    // As long as a real SHA-256 in hex but not the archive's, so the size check passes and the
    // content is judged invalid.
    const auto wrongHash = [](TestPackage &p) { p.set("archive.hash", QString(64, '0')); };
    // The last two rows fail alike and differ in one point: the version is not offered again while
    // the engine is disabled. Without a descriptor there is no name or type to audit, hence the
    // "unknown" fields.
    const Row rows[] = {
        { "archive package", Layout::Archive, none, false, 1, 1, Audited + "0|Successfully downloaded version 1.0.0",
            true, 0 },
        { "file package", Layout::LooseFiles, fileMethod, false, 1, 1,
            Audited + "0|Successfully downloaded version 1.0.0", true, 0 },
        { "database package", Layout::Archive, [](TestPackage &p) { p.set("content_type", "database"); }, false, 1, 1,
            "Test Engine (linux)|database|0|Successfully downloaded version 1.0.0", true, 0 },
        { "engine disabled", Layout::Archive, none, true, 9, 9, Audited + "0|Successfully downloaded version 1.0.0",
            true, 0 },
        { "archive missing", Layout::DescriptorOnly, none, false, 8, -1, Audited + "1|Error in package download", false,
            670, true },
        { "no descriptor", Layout::Empty, none, false, 8, -1, "unknown|unknown|1|Error in package download", false, 670,
            true },
        { "content invalid", Layout::Archive, wrongHash, false, 7, 7,
            Audited + "1|Invalid package content, version 1.0.0", false, 4772, true },
        { "content invalid, engine disabled", Layout::Archive, wrongHash, true, 7, 7,
            Audited + "1|Invalid package content, version 1.0.0", false, 4772 },
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        table.clear();
        log->clear();
        // The order matters: watch connects to the new pool, and the lists are emptied after that,
        // before the pool starts.
        makePool();
        watch();
        {
            const QMutexLocker locker(&mutex);
            validated.clear();
            ready.clear();
        }
        TestPackage package;
        package.addFile("defs.db", "definitions");
        row.change(package);
        // Root folder, table row and expected signal all use this type, so they follow the
        // descriptor the row has built.
        const ContentType type
            = package.field("content_type") == "database" ? ContentType::Database : ContentType::Engine;
        // Numbered, because the rows share one scratch folder and some of them leave their package
        // behind.
        const QString folder = QStringLiteral("eng_1_linux_%1").arg(++n);
        const QDir dir = addPackageRow(type, "eng_1_linux", folder);
        // An older version in state 9 is what makes the engine count as disabled.
        if (row.engineDisabled)
            table.addPackage({ 0, "eng_1_linux", "0.9", "Test Engine", "av", "old", "package.zip", 9, 100, false, {} });
        // Layout::Empty matches no branch, so its folder stays empty.
        if (row.layout == Layout::Archive)
            package.write(dir.path());
        else if (row.layout == Layout::LooseFiles)
            package.writeLooseFiles(dir.path());
        else if (row.layout == Layout::DescriptorOnly)
            package.writeDescriptor(dir.path(), "an archive that never arrived", TestPackage::Signing::Signed);
        // The audit list is not cleared between rows.
        const int auditsBefore = auditRows().size();
        startPool();
        runWithDeadline("archive downloaded", [&] { pool->archiveDownloaded(dir); });
        // The call above may return before the validation has ended, so the results are read only
        // after its signal.
        ASSERT_TRUE(waitValidated(1));

        EXPECT_EQ(validatedStates(), QList<qint32> { row.validated });
        EXPECT_EQ(storedState(folder), row.stored);
        // Row and folder go together or stay together.
        EXPECT_EQ(dir.exists(), row.stored != -1);
        EXPECT_EQ(auditRows().mid(auditsBefore), QStringList { row.audit + "|localhost" });
        EXPECT_EQ(readyPackages(),
            row.ready ? QStringList { QStringLiteral("eng_1_linux/%1").arg(qint32(type)) } : QStringList());
        const QList<quint64> problems = problemIds();
        if (row.warning) {
            // Looks for the id among others, because a failing check logs a warning of its own
            // next to this summary.
            EXPECT_TRUE(problems.contains(row.warning)) << problems.size();
        } else {
            EXPECT_TRUE(problems.isEmpty()) << problems.value(0);
        }
        // What did not arrive whole is fetched again, and its folder goes then.
        const RemoteFileList list = pool->getPackageDownloadList(
            metaDescriptor(tmp.filePath("meta.yml"), { { "eng_1_linux", "1.0.0", "1.0.0" } }));
        // The list may also hold the other content type, which has no package here. Only files
        // below the root of the row's own type show that its package is fetched again.
        const bool offered = std::any_of(list.begin(), list.end(),
            [&](const RemoteFile &file) { return file.path.startsWith(root(type).absolutePath() + '/'); });
        EXPECT_EQ(offered, row.offeredAgain);
        // The invalid package's old folder goes when its replacement is offered.
        if (offered) {
            EXPECT_FALSE(dir.exists());
        }
        // The next row replaces both pool and table, which a running pool could still be using.
        stopPool();
    }
}

// The downloaded package is read on the validating thread: the pool answers while a descriptor is still
// being read. Here its open waits until the test lets it go.
TEST_F(IntakeTest, PoolAnswersWhileADownloadedDescriptorIsRead)
{
    watch();
    const QDir dir = addPackageRow(ContentType::Engine, "eng_1_linux", "eng_1_linux_P");
    TestPackage package;
    package.addFile("defs.db", "definitions");
    package.write(dir.path());
    // Set up before the pool starts, so that the first open of the descriptor is already caught.
    vek::test::HeldFile descriptor(dir.filePath("packagedescriptor.yml"), vek::test::HeldFile::Opens);
    if (!descriptor.holds())
        GTEST_SKIP() << descriptor.skipReason();
    startPool();

    runWithDeadline("archive downloaded", [&] { pool->archiveDownloaded(dir); });
    // From here on the validating thread is known to be stuck in its open, which gives the next
    // call its meaning.
    ASSERT_TRUE(descriptor.waitForArrival());
    QString folder;
    // If the pool thread were the one reading, this call would wait for the release that comes
    // after it.
    runWithDeadline("a call while the descriptor is read", [&] { folder = pool->getDbPackagesFolderById("x"); });
    // Shows that the answer above came while the validation was still open, not after it.
    EXPECT_TRUE(validatedStates().isEmpty());

    descriptor.release();
    ASSERT_TRUE(waitValidated(1));
    EXPECT_EQ(validatedStates(), QList<qint32> { qint32(PackageState::Downloaded) });
    EXPECT_EQ(storedState("eng_1_linux_P"), qint32(PackageState::Downloaded));
}

// Requests that arrive while one validates wait and keep their state and its owner: the caller's state set
// to downloaded skips the archive check, so a lost state would fail the broken package.
TEST_F(IntakeTest, QueuedValidationsKeepOrderStateAndOwnership)
{
    watch();
    QList<QDir> dirs;
    for (const char *id : { "aaa_1_linux", "bbb_1_linux", "ccc_1_linux" }) {
        const QDir dir = addPackageRow(ContentType::Engine, id, QStringLiteral("%1_X").arg(id));
        TestPackage().set("engine.id", id).write(dir.path());
        dirs.append(dir);
    }
    // Without its archive the second package would fail a full check. It passes only if its given
    // state, downloaded, is still with it when its turn comes.
    QFile::remove(dirs[1].filePath("package.zip"));
    // Lives on the test's stack, so the pool must not delete it. The other two states are created
    // with new and handed over for good by the last argument.
    PackageState callersState = PackageState::Downloaded;
    startPool();
    // The three requests are made in one go on the pool thread, so their order is fixed and the
    // results can be compared with it.
    onPool([&] {
        pool->packageDownloaded_slot(dirs[0], new PackageState(PackageState::Downloading), true);
        pool->packageDownloaded_slot(dirs[1], &callersState);
        pool->packageDownloaded_slot(dirs[2], new PackageState(PackageState::Downloading), true);
    });
    ASSERT_TRUE(waitValidated(3));
    // The packages end as downloaded, the second without its archive.
    EXPECT_EQ(validatedStates(), (QList<qint32> { 1, 1, 1 }));
    EXPECT_EQ(readyPackages(), (QStringList { "aaa_1_linux/0", "bbb_1_linux/0", "ccc_1_linux/0" }));
    // Read after the validations, through the caller's own variable.
    EXPECT_EQ(callersState, PackageState::Downloaded);
}

// A failed extraction removes its package and the next queued one is still served.
TEST_F(IntakeTest, QueuedExtractions)
{
    watch();
    TestPackage package;
    package.addFile("bin/engine.so", "engine").addFile("defs.db", "definitions");
    // The package has to use method "file", as its folder holds a descriptor and receives the
    // files from the uploaded ZIP.
    fileMethod(package);
    // Both rows have the same engine id and version and are told apart by their folders.
    const QDir broken = addPackageRow(ContentType::Engine, "eng_1_linux", "broken");
    package.writeDescriptor(broken.path(), {}, TestPackage::Signing::Signed);
    vek::test::writeZip(broken.filePath("upload.zip"), package.archiveEntries());
    // Damages an entry inside an existing ZIP, so the extraction itself is what fails.
    vek::test::corruptFirstEntry(broken.filePath("upload.zip"));
    const QDir good = addPackageRow(ContentType::Engine, "eng_1_linux", "good");
    package.writeDescriptor(good.path(), {}, TestPackage::Signing::Signed);
    vek::test::writeZip(good.filePath("upload.zip"), package.archiveEntries());
    startPool();
    // Handed over together with the broken one first, so the good one has to be served after a
    // failure.
    onPool([&] {
        pool->extractNewPackage_slot(new QFile(broken.filePath("upload.zip")), nullptr);
        pool->extractNewPackage_slot(new QFile(good.filePath("upload.zip")), nullptr);
    });
    // One signal is enough to wait for: a package whose extraction fails does not reach
    // validation.
    ASSERT_TRUE(waitValidated(1));
    EXPECT_EQ(validatedStates(), QList<qint32> { 1 });
    // Neither row nor folder of the broken package is left.
    EXPECT_EQ(storedState("broken"), -1);
    EXPECT_FALSE(broken.exists());
    EXPECT_EQ(storedState("good"), 1);
    // The uploaded ZIP is gone once its files have been taken out.
    EXPECT_FALSE(good.exists("upload.zip"));
}

// A generated package is copied into a new folder and recorded without validation. The copy lies
// below the database root even for an engine, while the row keeps the package's real content type.
TEST_F(IntakeTest, GeneratedPackageIsRecordedUnderTheDatabaseRoot)
{
    struct Row
    {
        const char *name;
        const char *contentType;
        bool engineDisabled;
        qint32 state;
    };
    const Row rows[] = {
        { "engine package", "engine", false, 1 },
        { "database package", "database", false, 1 },
        { "engine disabled", "engine", true, 9 },
    };
    watch();
    // One pool serves the three rows, so the lists of signals grow from row to row.
    startPool();
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // An id per row lets rowsOf find what this row has added.
        const QString engineId = QStringLiteral("gen%1_1_linux").arg(++n);
        if (row.engineDisabled)
            table.addPackage({ 0, engineId, "0.9", "Test Engine", "av", "off", "package.zip", 9, 100, false, {} });
        const QString source = tmp.filePath(QStringLiteral("generated%1").arg(n));
        // Written unsigned, which a generated package may be.
        TestPackage()
            .set("content_type", row.contentType)
            .set("engine.id", engineId)
            .write(source, TestPackage::Signing::Unsigned);
        const int auditsBefore = auditRows().size();
        // The checks below follow without a wait, so the copy, the row and the audit record have
        // to be finished when this returns.
        runWithDeadline("package generated", [&] { pool->packageGenerated(QDir(source)); });

        QList<FakeEngineTable::PackageRow> recorded = rowsOf(engineId);
        // Drops the older row that was added to disable the engine.
        recorded.removeIf([](const FakeEngineTable::PackageRow &r) { return r.folder == "off"; });
        ASSERT_EQ(recorded.size(), 1);
        const FakeEngineTable::PackageRow &created = recorded.first();
        EXPECT_EQ(created.contentType, QString(row.contentType) == "engine" ? 0 : 1);
        EXPECT_TRUE(created.generated);
        EXPECT_EQ(created.state, row.state);
        EXPECT_EQ(created.archive, "package.zip");
        // Looked for below the database root whatever the content type.
        const QDir copy(root(ContentType::Database).filePath(created.folder));
        EXPECT_TRUE(copy.exists("packagedescriptor.yml"));
        EXPECT_TRUE(copy.exists("package.zip"));
        EXPECT_EQ(auditRows().mid(auditsBefore),
            QStringList { QStringLiteral("Test Engine (linux)|%1|0|Successfully generated version 1.0.0|localhost")
                              .arg(row.contentType) });
        // The n-th row reads the n-th signal. For a missing one value gives an empty string, which
        // fails the comparison without a crash.
        EXPECT_EQ(readyPackages().value(n - 1),
            QStringLiteral("%1/%2").arg(engineId).arg(QString(row.contentType) == "engine" ? 0 : 1));
    }
    EXPECT_EQ(validatedStates(), QList<qint32>()) << "no validation runs for generated packages";
}

// applyUploadedPackage checks the pickup folder's two files, copies them, records a new package
// and waits for its validation. On success it replaces a downloaded package of the engine; on
// failure the older rows and folders stay as they were. Invalid content is special: the new row
// stays in state 7 and the call waits until its time is up before it answers false.
TEST_F(IntakeTest, UploadAndPickupWait)
{
    struct Row
    {
        const char *name;
        std::function<void(TestPackage &)> change;
        QList<FakeEngineTable::PackageRow> stored;
        // Name of the file whose copy is made to fail; empty for none.
        QString failingCopy;
        // How long the pool waits for the validation result.
        int limitMs;
        bool result;
        qint32 newState; // -1: no new row
        bool filesKept; // the handled files are still listed
        quint64 info; // an INFO id the row must log, or 0
        // The pickup folder's archive is replaced by one with an unlisted file after its check.
        bool archiveReplaced = false;
        // Both files are replaced by an older, validly signed package of the same archive name after their check.
        bool olderReplaces = false;
    };
    const auto none = [](TestPackage &) {};
    const auto filePackage = [](TestPackage &p) {
        p.addFile("defs.db", "d");
        fileMethod(p);
    };
    // An older row of the same engine; its state decides whether the upload is refused, replaces
    // it or leaves it alone.
    const auto stored = [](const char *folder, qint32 state, const char *version) {
        return FakeEngineTable::PackageRow { 0, "eng_1_linux", version, "Test Engine", "av", folder, "package.zip",
            state, 100, false, {} };
    };
    // An engine that is downloading (0) or staging (2) refuses the upload with message 617, a
    // downloaded one (1) is replaced, and a disabled one (9) keeps its row and passes its state on
    // to the new package. The short limit of 300 belongs to the row that is meant to run into it.
    const Row rows[] = {
        { "new package", none, {}, "", 20000, true, 1, true, 0 },
        { "file package", filePackage, {}, "", 20000, true, 1, true, 0 },
        { "file package whose archive is replaced", filePackage, { stored("old", 1, "0.9") }, "", 20000, false, -1,
            true, 0, true },
        { "archive package replaced by an older one", none, { stored("old", 1, "0.9") }, "", 20000, false, -1, true, 0,
            false, true },
        { "file package replaced by an older one", filePackage, { stored("old", 1, "0.9") }, "", 20000, false, -1, true,
            0, false, true },
        { "engine disabled", none, { stored("off", 9, "0.5") }, "", 20000, true, 9, true, 0 },
        { "same id and version", none, { stored("same", 1, "1.0.0") }, "", 20000, false, -1, true, 0 },
        { "engine downloading", none, { stored("busy", 0, "0.9") }, "", 20000, false, -1, true, 617 },
        { "engine staging", none, { stored("busy", 2, "0.9") }, "", 20000, false, -1, true, 617 },
        { "replaces the downloaded package", none, { stored("old", 1, "0.9") }, "", 20000, true, 1, true, 0 },
        { "archive copy fails", none, { stored("old", 1, "0.9") }, "package.zip", 20000, false, -1, true, 0 },
        { "descriptor copy fails", none, { stored("old", 1, "0.9") }, "packagedescriptor.yml", 20000, false, -1, true,
            0 },
        { "content invalid waits for the time-out", [](TestPackage &p) { p.set("archive.hash", QString(64, '0')); }, {},
            "", 300, false, 7, false, 1228 },
        { "download failed ends at -1", [](TestPackage &p) { p.set("archive.size", "1"); }, {}, "", 20000, false, -1,
            true, 0 },
        { "engine id filtered", none, {}, "", 20000, false, -1, true, 0 },
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        table.clear();
        log->clear();
        // The filter depends on the row's name, so renaming "engine id filtered" would quietly
        // give it a pool that admits the id.
        makePool(
            QString(row.name) == "engine id filtered" ? QSet<QString> { "other" } : QSet<QString> { "*" }, row.limitMs);
        pool->failingCopy = row.failingCopy;
        for (const FakeEngineTable::PackageRow &r : row.stored) {
            table.addPackage(r);
            // Stored packages get a folder, so that the checks below can see whether it was
            // removed.
            root(ContentType::Engine).mkpath(r.folder);
        }
        TestPackage package;
        row.change(package);
        const QString descriptor = package.write(tmp.filePath(QStringLiteral("pickup%1").arg(++n)));
        if (row.archiveReplaced) {
            const QString replacement = tmp.filePath(QStringLiteral("replacement%1.zip").arg(n));
            // The listed files plus one the descriptor does not know, so the replacement is a
            // readable archive that does not fit.
            vek::test::writeZip(
                replacement, package.archiveEntries() + QList<vek::test::ZipEntry> { { "unlisted", "x" } });
            // The copy of package.zip reads from this path, while the check before it still sees
            // the original.
            pool->replacedSources.insert("package.zip", replacement);
        }
        if (row.olderReplaces) {
            // Same files, properly signed, but version 0.8. Checks of signature and content alone
            // would let it through.
            TestPackage older = package;
            older.set("package_version", "0.8");
            const QString olderDescriptor = older.write(tmp.filePath(QStringLiteral("older%1").arg(n)));
            pool->replacedSources.insert("packagedescriptor.yml", olderDescriptor);
            pool->replacedSources.insert(
                "package.zip", QFileInfo(olderDescriptor).absoluteDir().filePath("package.zip"));
        }
        // The descriptor comes first, as in the list the call fills.
        const QStringList handled { descriptor, QFileInfo(descriptor).absoluteDir().filePath("package.zip") };
        // Taken before the upload and used below to find folders that were added.
        const QStringList before = root(ContentType::Engine).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        startPool();
        QStringList files;
        bool result = !row.result;
        // The deadline of 10000 lies below the usual limit of 20000. A row that wrongly waits out
        // its limit thus fails here, and only the row with 300 can end by time-out.
        runWithDeadline(
            "upload", [&] { result = pool->applyUploadedPackage(descriptor, files); }, 10000);

        EXPECT_EQ(result, row.result);
        EXPECT_EQ(files, row.filesKept ? handled : QStringList());
        QList<FakeEngineTable::PackageRow> created = rowsOf("eng_1_linux");
        // Takes out the rows the test itself stored, so that what remains was created by the
        // upload.
        created.removeIf([&](const FakeEngineTable::PackageRow &r) {
            return std::any_of(
                row.stored.begin(), row.stored.end(), [&](const auto &s) { return s.folder == r.folder; });
        });
        if (row.newState == -1) {
            EXPECT_EQ(created.size(), 0);
        } else {
            // ASSERT, because first on an empty list is not allowed.
            ASSERT_EQ(created.size(), 1);
            EXPECT_EQ(created.first().state, row.newState);
            EXPECT_TRUE(root(ContentType::Engine).exists(created.first().folder + "/packagedescriptor.yml"));
        }
        // No folder is left behind but the new package's.
        QStringList added = root(ContentType::Engine).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        added.removeIf([&](const QString &name) { return before.contains(name); });
        // Holds for failures too: a copy that broke off must not leave its half-filled folder.
        EXPECT_EQ(added, created.isEmpty() ? QStringList() : QStringList { created.first().folder });
        for (const FakeEngineTable::PackageRow &r : row.stored) {
            // Only a downloaded package gives way, and only when the upload succeeded. With state
            // 9 the old row stays even though the result is true.
            const bool replaced = r.state == 1 && row.result;
            EXPECT_EQ(storedState(r.folder), replaced ? -1 : r.state) << r.folder.toStdString();
            EXPECT_EQ(root(ContentType::Engine).exists(r.folder), !replaced) << r.folder.toStdString();
        }
        const QStringList records = updateRecords(log);
        if (row.info) {
            // Exactly one record: the message must not be repeated.
            EXPECT_EQ(
                records.filter(QRegularExpression(QStringLiteral("^%1 %2 ").arg(Log::Info).arg(row.info))).size(), 1)
                << records.join('\n').toStdString();
        }
        stopPool();
    }
}

// The folder a removal is handed comes from the module's rows: nothing at or beyond the package root goes, and
// a package folder that is a link goes without its target.
TEST_F(IntakeTest, RemovalsStayBelowThePackageRoot)
{
    // Three ways to the same removal: two called with a folder, and an upload that replaces the
    // package recorded with it.
    enum class Via { RemoveSlot, ErrorSlot, Upload };
    struct Row
    {
        const char *name;
        QString folder; // the package's folder cell
        QString gone; // the root's entry removed; empty: the removal is refused
    };
    // The names are meant as cells of a table row, so they may be empty, relative, absolute or a
    // link.
    const Row rows[] = {
        { "package folder", "pkg", "pkg" },
        { "empty name", "", "" },
        { "the parent", "..", "" },
        { "the root", root(ContentType::Engine).absolutePath(), "" },
        { "nested path", "pkg/sub", "" },
        { "link to a folder outside", "link", "link" },
    };
    // The root's entries, its parent's and the link target's.
    const QStringList files { "engines/pkg/a", "engines/pkg/sub/a", "engines/other/a", "outside/a", "cwd/a" };
    // One pickup serves the upload rows, as its files are still there after an upload.
    const QString descriptor = TestPackage().write(tmp.filePath("pickup"));
    for (const Via via : { Via::RemoveSlot, Via::ErrorSlot, Via::Upload }) {
        // Each way reports a refusal under an id of its own.
        const quint64 refusal = via == Via::RemoveSlot ? 616 : via == Via::ErrorSlot ? 1099 : 1789;
        for (const Row &row : rows) {
            SCOPED_TRACE(QStringLiteral("%1 via %2").arg(row.name).arg(refusal).toStdString());
            table.clear();
            log->clear();
            makePool();
            for (const QString &file : files)
                tmp.writeFile(file, "x");
            QFile::link(tmp.filePath("outside"), tmp.filePath("engines/link"));
            // Without the link the last row would prove nothing, so a failure to make it ends the
            // test.
            ASSERT_TRUE(QFileInfo(tmp.filePath("engines/link")).isSymLink());
            // For the root's row the name is already absolute and comes back unchanged; ".." leads
            // to the parent.
            const QDir packageDir(root(ContentType::Engine).absoluteFilePath(row.folder));
            startPool();
            // Here the folder name reaches the pool through the table and not as a path.
            if (via == Via::Upload) {
                // The downloaded package an upload replaces.
                table.addPackage(
                    { 0, "eng_1_linux", "0.9", "Test Engine", "av", row.folder, "package.zip", 1, 100, false, {} });
                QStringList handled;
                bool applied = false;
                runWithDeadline("upload", [&] { applied = pool->applyUploadedPackage(descriptor, handled); });
                // The upload counts as applied even when the old folder's removal is refused; the
                // refusal shows only as a warning.
                EXPECT_TRUE(applied);
            } else {
                runWithDeadline("removal", [&] {
                    if (via == Via::RemoveSlot)
                        pool->removePackage(packageDir);
                    else
                        pool->errorPackage(packageDir);
                });
            }
            stopPool();
            // engines/link/a is reached through the link and goes with it, while outside/a, the
            // same file under its real path, has to stay.
            for (const QString &file : files + QStringList { "engines/link/a" }) {
                // The slash at the end limits the match to the folder itself, not to names that
                // merely begin like it.
                const bool gone = !row.gone.isEmpty() && file.startsWith("engines/" + row.gone + "/");
                EXPECT_EQ(QFileInfo::exists(tmp.filePath(file)), !gone) << file.toStdString();
            }
            // The link goes only in its own row, and in the others not even as a side effect.
            EXPECT_EQ(QFileInfo(tmp.filePath("engines/link")).isSymLink(), row.gone != "link");
            EXPECT_EQ(problemIds(), row.gone.isEmpty() ? QList<quint64> { refusal } : QList<quint64>());
        }
    }
}

// The pickup folder's files are opened without waiting: an archive that leads to a FIFO, or a FIFO put in
// place of either file between its check and its copy, fails the upload at once, records nothing and
// leaves the pickup files for another attempt.
TEST_F(IntakeTest, UploadFromAFifoFailsWithoutWaiting)
{
    // Nobody writes to the FIFO, so an ordinary blocking open for reading would not return.
    vek::test::Fifo fifo(tmp.filePath("fifo"));
    const struct
    {
        const char *name;
        bool archiveLinked; // the pickup folder's archive is a link to the FIFO
        QString replacedCopy; // the copy to this name reads the FIFO
        bool handled; // the pickup files are listed as handled
        QList<quint64> problems;
    } rows[] = {
        { "archive that leads to a FIFO", true, "", false, { 319 } },
        { "archive replaced by a FIFO before its copy", false, "package.zip", true, {} },
        { "descriptor replaced by a FIFO before its copy", false, "packagedescriptor.yml", true, {} },
    };
    int n = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        table.clear();
        log->clear();
        makePool();
        const QString descriptor = TestPackage().write(tmp.filePath(QStringLiteral("pickup%1").arg(++n)));
        const QString archive = QFileInfo(descriptor).absoluteDir().filePath("package.zip");
        if (row.archiveLinked) {
            // QFile::link does not replace an existing file, so the archive has to make room
            // first.
            ASSERT_TRUE(QFile::remove(archive));
            ASSERT_TRUE(QFile::link(fifo.path(), archive));
        }
        // Takes effect at the copy, so the check before it still passes on the real file.
        if (!row.replacedCopy.isEmpty())
            pool->replacedSources.insert(row.replacedCopy, fifo.path());
        const QStringList folders = root(ContentType::Engine).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        startPool();
        QStringList files;
        bool result = true;
        // Fails the row if the call gets stuck in opening the FIFO.
        EXPECT_TRUE(vek::test::returnsWithoutWaiting(
            [&] { result = pool->applyUploadedPackage(descriptor, files); }, { &fifo }));
        EXPECT_FALSE(result);
        // The linked archive already fails in the check, before the files are listed. The replaced
        // ones fail later, at the copy, when both are listed.
        EXPECT_EQ(files, (row.handled ? QStringList { descriptor, archive } : QStringList()));
        EXPECT_TRUE(rowsOf("eng_1_linux").isEmpty());
        EXPECT_EQ(root(ContentType::Engine).entryList(QDir::Dirs | QDir::NoDotAndDotDot), folders);
        EXPECT_TRUE(QFileInfo(descriptor).isFile());
        // Follows a link, so in the first row this asks whether the FIFO is still there.
        EXPECT_TRUE(QFileInfo::exists(archive));
        EXPECT_EQ(problemIds(), row.problems);
        stopPool();
    }
}

// A stop request to the waiting thread ends the wait at the next poll and keeps the handled files.
TEST_F(IntakeTest, PickupWaitEndsOnAStopRequest)
{
    // With a wrong hash the package ends in state 7, for which the call goes on waiting, as the
    // time-out row of UploadAndPickupWait shows. That wait is what the test interrupts.
    const QString descriptor = TestPackage().set("archive.hash", QString(64, '0')).write(tmp.filePath("pickup"));
    startPool();
    QStringList files;
    // Written on the checker's thread and read here, hence atomic. It starts as true so that false
    // has to come from the call.
    std::atomic<bool> result { true };
    QThread *checker = QThread::create([&] { result = pool->applyUploadedPackage(descriptor, files); });
    checker->start();
    // value gives a default row while none exists, so polling can start before the upload has
    // recorded anything. State 7 means that the validation is over and the call is in its wait.
    ASSERT_TRUE(vek::test::waitUntil([&] { return rowsOf("eng_1_linux").value(0).state == 7; }));
    // Goes to the thread that waits, not to the pool, which keeps running.
    checker->requestInterruption();
    // Deleting a running QThread is fatal, so the test ends here if the thread does not finish;
    // the lists it uses are safe to read only afterwards.
    ASSERT_TRUE(checker->wait(QDeadlineTimer(10000)));
    delete checker;
    EXPECT_FALSE(result.load());
    // The descriptor and the archive.
    EXPECT_EQ(files.size(), 2);
    const QStringList records = updateRecords(log);
    // 1228 is the record of a wait that ran out of time, so its absence shows that the request
    // ended this one.
    EXPECT_TRUE(records.filter("1228").isEmpty()) << records.join('\n').toStdString();
}

// A pool asked to stop takes no new upload: the call returns false, lists no file as handled and
// records no package.
TEST_F(IntakeTest, UploadAfterAStopIsRefused)
{
    const QString descriptor = TestPackage().write(tmp.filePath("pickup"));
    startPool();
    pool->requestInterruption();
    QStringList files;
    bool result = true;
    runWithDeadline("upload after the stop", [&] { result = pool->applyUploadedPackage(descriptor, files); });
    EXPECT_FALSE(result);
    EXPECT_TRUE(files.isEmpty());
    EXPECT_TRUE(rowsOf("eng_1_linux").isEmpty());
}

// Four client threads each hand over a package and query while the packages are validated; run under
// ThreadSanitizer as well.
TEST_F(IntakeTest, FourClientsQueryWhilePackagesValidate)
{
    watch();
    QList<QDir> dirs;
    for (int i = 0; i < 4; ++i) {
        // Each client has a package with an engine id of its own, so the four do not compete for
        // one engine.
        const QString id = QStringLiteral("pk%1_1_linux").arg(i);
        const QDir dir = addPackageRow(ContentType::Engine, id, id + "_X");
        TestPackage().set("engine.id", id).write(dir.path());
        dirs.append(dir);
    }
    startPool();
    std::atomic<bool> done { false };
    // Counts finished rounds, as proof that the clients were really being answered.
    std::atomic<int> answers { 0 };
    QList<QThread *> clients;
    for (int c = 0; c < 4; ++c) {
        // The index is captured by value because the loop changes it; the rest is shared by
        // reference and has to outlive the threads.
        clients.append(QThread::create([&, c] {
            // Each client hands over its package first and then asks until it is told to stop.
            pool->archiveDownloaded(dirs[c]);
            while (!done.load()) {
                // Even clients ask for engine packages and odd ones for a database folder, so
                // different queries meet in the pool.
                if (c % 2 == 0)
                    pool->getEnginePackagesByState(PackageState::Downloaded);
                else
                    pool->getDbPackagesFolderById("eng_1_windows");
                pool->isEngineIdAllowed("pk0_1_linux");
                ++answers;
            }
        }));
        clients.last()->start();
    }
    // The clients use this frame: they are joined before any check can end the test.
    const bool allValidated = waitValidated(4);
    const bool answered = vek::test::waitUntil([&] { return answers.load() >= 8; });
    // Has to precede the joins, because the clients leave their loops on this flag only.
    done = true;
    for (QThread *client : clients) {
        // EXPECT, so that one late client does not keep the others from being joined.
        EXPECT_TRUE(client->wait(QDeadlineTimer(10000)));
        delete client;
    }
    EXPECT_TRUE(allValidated);
    EXPECT_TRUE(answered);
    EXPECT_EQ(validatedStates(), (QList<qint32> { 1, 1, 1, 1 }));
    // The four packages are recorded as downloaded, and the pool still answers after the clients
    // are gone.
    EXPECT_EQ(pool->getEnginePackagesByState(PackageState::Downloaded).size(), 4);
}

} // namespace
