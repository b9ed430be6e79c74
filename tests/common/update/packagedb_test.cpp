#include "common/base/extensionmanager.h"
#include "common/update/packagedb.h"
#include "common/update/packagedescriptor.h"
#include "fakes/fakedbpg.h"
#include "fakes/fakeenginetable.h"
#include "manualclock.h"
#include "packagefixture.h"
#include "updatetestutil.h"
#include "waituntil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <functional>
#include <memory>

namespace {

using namespace vek::update;
using vek::test::describe;
using vek::test::FakeDbpg;
using vek::test::FakeEngineTable;
using vek::test::RecordingOutput;

// Held as 16 bits unsigned, sent as signed: 40000 arrives as -25536.
constexpr quint32 InstanceId = 40000;

QVariant s16(qint16 v)
{
    return QVariant::fromValue(v);
}
QVariant u8(quint8 v)
{
    return QVariant::fromValue(v);
}
QVariant text(const char *v)
{
    return QVariant(QString::fromUtf8(v));
}

const QVariant Instance = s16(qint16(-25536));
const QVariant Database = u8(1);

// Type and value of each argument, for comparing argument lists exactly.
QString argumentText(const QVariantList &arguments)
{
    QStringList parts;
    for (const QVariant &argument : arguments)
        parts.append(QStringLiteral("%1:%2").arg(QLatin1String(argument.typeName()), argument.toString()));
    return parts.join(QLatin1Char('|'));
}

const QString Hash = QString(64, QLatin1Char('a'));
const QString OtherHash = QString(64, QLatin1Char('B'));

const FakeEngineTable::PackageRow Production { 1, "eng_1_windows", "1.0", "Eng", "av", "eng_1_windows_AAAAAA", "a.zip",
    3, 100, false, {} };
const FakeEngineTable::PackageRow Disabled { 1, "eng_2_windows", "2.0", "Eng", "av", "eng_2_windows_BBBBBB", "b.zip", 9,
    200, true, {} };
const FakeEngineTable::PackageRow Failed { 1, "oth_1_linux", "1.0", "Oth", "util", "oth_1_linux_CCCCCC", "", 8, 50,
    false, {} };
// Of the other content type: no command of the database facade may see it.
const FakeEngineTable::PackageRow EnginePackage { 0, "eng_1_windows", "1.0", "Eng", "av", "eng_1_windows_ZZZZZZ",
    "z.zip", 3, 300, false, {} };

QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

QString described(const Packages &packages)
{
    QStringList texts;
    for (const Package &package : packages)
        texts.append(describe(package));
    return texts.join(QLatin1Char(';'));
}

QString described(const FakeEngineTable::PackageRow &row)
{
    return describe(packageFromRow(FakeEngineTable::cells(row)));
}

class PackageDbTest : public vek::test::UpdateTest
{
protected:
    void SetUp() override
    {
        UpdateTest::SetUp();
        // A relative path that reached a removal would resolve in here, never in the source tree.
        previousDir = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(tmp.mkdir("cwd/inner")));
        tmp.writeFile("cwd/keep", "x");
        packagesDir = tmp.mkdir("database");
        manager.addModule("dbpg", FakeDbpg::libraryPath());
        fake().reset();
        fake().setSetupReply(0, { { "rc", 0 }, { "module", "dbpg" }, { "instance_id", InstanceId } });
        manager.setup({ { "dbpg", QVariantMap() } });
        fresh();
    }
    void TearDown() override
    {
        db.reset();
        fake().reset();
        QDir::setCurrent(previousDir);
        UpdateTest::TearDown();
    }

    // A new facade over the seeded table, with nothing recorded and the seeded rows' folders on disk.
    void fresh()
    {
        db.reset();
        fake().reset();
        table.clear();
        table.install(fake());
        for (const auto &row : { Production, Disabled, Failed, EnginePackage })
            table.addPackage(row);
        table.setConfiguration("eng_windows", "{cfg}");
        table.setSchema("eng_windows", "{schema}");
        table.setPinned(1, "eng_windows", true);
        table.setResultTemplate(Hash, "tmpl");
        for (const auto &row : { Production, Disabled, Failed })
            QDir(packagesDir).mkpath(row.folder);
        db = std::make_unique<PackageDb>(packagesDir, ContentType::Database, &clock);
        db->init(&manager);
        fake().reset();
        table.install(fake());
        EXPECT_TRUE(log->settle());
        log->clear();
    }

    qint32 stateOf(const QString &folder) const
    {
        for (const auto &row : table.packages()) {
            if (row.folder == folder && row.contentType == 1)
                return row.state;
        }
        return -1;
    }

    QStringList entries(const QString &path) const
    {
        return sorted(QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    }

    static FakeDbpg &fake() { return FakeDbpg::instance(); }

    vek::test::ManualClock clock;
    vek::Extension::ExtensionManager manager;
    FakeEngineTable table;
    QString previousDir;
    QString packagesDir;
    std::unique_ptr<PackageDb> db;
};

struct Expected
{
    qint32 level;
    quint64 msgid;
    const char *message;
    QString fields; // "key=value|…", the error first
    const char *category = "common.update";
};

struct CommandRow
{
    const char *name;
    std::function<QString(PackageDb &)> call; // the result as text
    const char *command;
    QVariantList arguments;
    QString result;
    QString failureValue;
    Expected failure;
    bool modifies = false;
};

TEST_F(PackageDbTest, CommandWrappers)
{
    const QString descriptorPath = vek::test::TestPackage()
                                       .set("archive.name", "upd.zip")
                                       .set("engine.name", "Upd Engine")
                                       .set("engine.type", "util")
                                       .write(tmp.filePath("descriptor"), vek::test::TestPackage::Signing::Unsigned);
    PackageDescriptor descriptor(descriptorPath, true);
    descriptor.parse();
    const auto b = [](bool v) { return QString::fromLatin1(v ? "true" : "false"); };
    const QString p1 = Production.folder;
    const QString p3 = Failed.folder;
    const QVariantList stateList { "1, 2, 3, 5, 6, 9" };

    const CommandRow rows[] = {
        { "addBlankConfiguration", [&](PackageDb &d) { return b(d.addBlankConfiguration("eng_1_windows")); },
            "engine.addBlankConfiguration", { Instance, text("eng_windows") }, "true", "false",
            { Log::Warning, 3045, "Creating configuration for engine failed",
                "error=engine.addBlankConfiguration failed|engineId=eng_1_windows" } },
        { "setErrorPackage",
            [&](PackageDb &d) {
                d.setErrorPackage(p1);
                return QString::number(stateOf(p1));
            },
            "engine.setErrorPackage", { Instance, Database, p1, u8(8) }, "8", "3",
            { Log::Error, 1100, "Failing package failed", "error=engine.setErrorPackage failed" }, true },
        { "getConfiguration", [&](PackageDb &d) { return d.getConfiguration("eng_3_windows"); },
            "engine.getConfiguration", { Instance, text("eng_windows") }, "{cfg}", "",
            { Log::Error, 4099, "Failed to get engine configuration",
                "error=engine.getConfiguration failed|engineId=eng_3_windows" } },
        { "getEngineIdsByState",
            [&](PackageDb &d) { return d.getEngineIdsByState(PackageState::Production).join(','); },
            "engine.getEngineIdsByState", { Instance, Database, u8(3) }, "eng_1_windows", "",
            { Log::Error, 4098, "Failed get engine by state", "error=engine.getEngineIdsByState failed|state=3" } },
        { "getSchema", [&](PackageDb &d) { return d.getSchema("eng_1_windows"); }, "engine.getSchema",
            { Instance, text("eng_windows") }, "{schema}", "invalid",
            { Log::Error, 4100, "Get engine schema failed", "error=engine.getSchema failed|engineId=eng_1_windows" } },
        { "fetchGlobalAVNames", [&](PackageDb &d) { return described(d.fetchGlobalAVNames()); },
            "engine.fetchGlobalAVNames", { Database, u8(4) },
            "eng_1_windows|Eng|||||0|0||false;eng_2_windows|Eng|||||0|0||false", "",
            { Log::Error, 4345, "Getting all AVs name failed", "error=engine.fetchGlobalAVNames failed" } },
        { "selectLatestFolderById by pattern",
            [&](PackageDb &d) { return d.selectLatestFolderById("eng_1_windows", false); },
            "engine.selectLatestFolderById", QVariantList { Instance, Database, text("eng\\_%\\_windows") } + stateList,
            Disabled.folder, "",
            { Log::Error, 642, "Check package status failed", "error=engine.selectLatestFolderById failed" } },
        { "selectLatestFolderById exact", [&](PackageDb &d) { return d.selectLatestFolderById("eng_1_windows", true); },
            "engine.selectLatestFolderById", QVariantList { Instance, Database, text("eng_1_windows") } + stateList, p1,
            "", { Log::Error, 642, "Check package status failed", "error=engine.selectLatestFolderById failed" } },
        { "getOldFolderFromDownloadTime",
            [&](PackageDb &d) { return d.getOldFolderFromDownloadTime("eng_1_windows", 150).join(','); },
            "engine.getOldFolderFromDownloadTime",
            { text("eng_windows"), Instance, Database, QVariant::fromValue(quint64(150)) }, p1, "",
            { Log::Warning, 4837, "Failed to get old folder from downloaded time",
                "error=engine.getOldFolderFromDownloadTime failed", "common.rest.db" } },
        { "fetchPackageOfEngine",
            [&](PackageDb &d) {
                return describe(d.fetchPackageOfEngine("eng_2_windows", PackageState::Disabled, "2.0"));
            },
            "engine.fetchPackageOfEngine", { Instance, Database, text("eng_windows"), u8(9), text("2.0") },
            described(Disabled), describe(Package()),
            { Log::Error, 342, "Getting update package information failed",
                "error=engine.fetchPackageOfEngine failed" } },
        { "fetchManualUpdatable",
            [&](PackageDb &d) {
                QStringList pairs;
                for (const auto &pair : d.fetchManualUpdatable("oth_1_linux"))
                    pairs.append(QStringLiteral("%1:%2").arg(pair.first).arg(pair.second));
                return pairs.join(',');
            },
            "engine.fetchManualUpdatable", { Instance, Database, text("oth_1_linux"), text("2, 1, 0, 8") }, "8:" + p3,
            "",
            { Log::Error, 641, "Getting package state information failed",
                "error=engine.fetchManualUpdatable failed" } },
        { "fetchPackages", [&](PackageDb &d) { return described(d.fetchPackages()); }, "engine.fetchPackages",
            { Instance, Database, u8(3), u8(4) },
            described(Production) + ";" + described(Disabled) + ";" + described(Failed), "",
            { Log::Error, 341, "Getting update package information failed", "error=engine.fetchPackages failed" } },
        { "fetchPackagesByState",
            [&](PackageDb &d) { return described(d.fetchPackagesByState(PackageState::Production)); },
            "engine.fetchPackagesByState", { Instance, Database, u8(3) }, described(Production), "",
            { Log::Error, 945, "Getting update package information based on state failed",
                "error=engine.fetchPackagesByState failed" } },
        { "fetchPackagesStatus", [&](PackageDb &d) { return described(d.fetchPackagesStatus()); },
            "engine.fetchPackagesStatus", { Instance, Database, u8(3), u8(4), u8(9) },
            described(Production) + ";" + described(Disabled), "",
            { Log::Error, 4835, "Getting update package information failed",
                "error=engine.fetchPackagesStatus failed" } },
        { "getResultTemplate", [&](PackageDb &d) { return d.getResultTemplate(Hash); }, "engine.getResultTemplate",
            { Hash }, "tmpl", "",
            { Log::Error, 5067, "Can not get scanning result preference", "error=engine.getResultTemplate failed",
                "common.result_preference" } },
        { "fetchPackageStateByFolder", [&](PackageDb &d) { return QString::number(d.fetchPackageStateByFolder(p1)); },
            "engine.fetchPackageStateByFolder", { Instance, Database, p1 }, "3", "-1",
            { Log::Error, 1227, "Check package status failed", "error=engine.fetchPackageStateByFolder failed" } },
        { "isPinned", [&](PackageDb &d) { return b(d.isPinned("eng_1_windows")); }, "engine.isPinned",
            { Instance, Database, text("eng_windows") }, "true", "false",
            { Log::Error, 3414, "Checking package pinned state has failed", "error=engine.isPinned failed" } },
        { "fetchUpdatable", [&](PackageDb &d) { return b(d.fetchUpdatable("oth_1_linux", "2.0")); },
            "engine.fetchUpdatable", { Instance, Database, text("oth_1_linux"), text("2.0"), u8(8), u8(2) }, "true",
            "false",
            { Log::Error, 254, "Check package updatable status failed",
                "error=engine.fetchUpdatable failed|engineId=oth_1_linux|packageVersion=2.0" } },
        { "removePackage",
            [&](PackageDb &d) {
                d.removePackage(p3);
                const QString state = QString::number(stateOf(p3));
                return state + (QFileInfo::exists(packagesDir + "/" + p3) ? " kept" : " gone");
            },
            "engine.removePackage", { Instance, Database, p3 }, "-1 gone", "8 kept",
            { Log::Error, 343, "Removing package failed", "error=engine.removePackage failed" }, true },
        { "saveResultTemplate",
            [&](PackageDb &d) {
                const bool saved = d.saveResultTemplate(OtherHash, "t2");
                return b(saved) + " " + table.resultTemplate(OtherHash);
            },
            "engine.saveResultTemplate", { OtherHash, text("t2") }, "true t2", "false ",
            { Log::Error, 5065, "Can not save scanning result preference",
                (QStringLiteral("error=engine.saveResultTemplate failed|hash=") + OtherHash + "|templ=t2"),
                "common.result_preference" } },
        { "updateConfiguration", [&](PackageDb &d) { return b(d.updateConfiguration("eng_1_windows", "{new}")); },
            "engine.updateConfiguration", { Instance, text("eng_windows"), text("{new}") }, "true", "false",
            { Log::Error, 1836, "Updating engine configuration failed",
                "error=engine.updateConfiguration failed|engineId=eng_1_windows|configuration={new}" } },
        { "pinEngine",
            [&](PackageDb &d) {
                const bool pinned = d.pinEngine("oth_1_linux", true);
                return b(pinned) + " " + b(table.pinned(1, "oth_linux"));
            },
            "engine.pinEngine", { Instance, text("oth_linux"), Database, u8(1) }, "true true", "false false",
            { Log::Error, 3415, "Set engine pinned state has failed", "error=engine.pinEngine failed" } },
        { "updateEngineSchema", [&](PackageDb &d) { return b(d.updateEngineSchema("eng_1_windows", "{s2}")); },
            "engine.updateEngineSchema", { Instance, text("eng_windows"), text("{s2}") }, "true", "false",
            { Log::Error, 3044, "Updating engine schema failed",
                "error=engine.updateEngineSchema failed|schema={s2}" } },
        { "toggleEngineOff",
            [&](PackageDb &d) {
                const qint32 moved = d.toggleEngineOff("eng_1_windows", PackageState::Disabled);
                return QString::number(moved) + " " + QString::number(stateOf(p1));
            },
            "engine.toggleEngineOff", { Instance, Database, text("1, 2, 3, 5, 6"), text("eng_windows"), u8(9) }, "1 9",
            "0 3",
            { Log::Error, 1603, "Disabling engine failed",
                "error=engine.toggleEngineOff failed|engineId=eng_1_windows" },
            true },
        { "toggleEngineOn",
            [&](PackageDb &d) {
                const qint32 moved = d.toggleEngineOn("eng_1_windows", PackageState::Downloaded);
                return QString::number(moved) + " " + QString::number(stateOf(Disabled.folder));
            },
            "engine.toggleEngineOn", { Instance, Database, text("eng_windows"), u8(1), u8(9) }, "1 1", "0 9",
            { Log::Error, 4834, "Enabling engine failed", "error=engine.toggleEngineOn failed|engineId=eng_1_windows" },
            true },
        { "updateEngineDependencyInfoById",
            [&](PackageDb &d) {
                d.updateEngineDependencyInfoById("eng_1_windows", "1.0", "deps");
                return table.packages().value(0).dependencyInfo;
            },
            "engine.updateEngineDependencyInfoById",
            { text("eng_1_windows"), text("1.0"), text("deps"), Instance, Database }, "deps", "",
            { Log::Error, 5118, "Updating engine's dependency information failed",
                "error=engine.updateEngineDependencyInfoById failed|engineId=eng_1_windows" } },
        { "updateArchive",
            [&](PackageDb &d) {
                d.updateArchive(p1, descriptor);
                const auto row = table.packages().value(0);
                return row.archive + "|" + row.name + "|" + row.type;
            },
            "engine.updateArchive", { Instance, Database, text("upd.zip"), text("Upd Engine"), text("util"), p1 },
            "upd.zip|Upd Engine|util", "a.zip|Eng|av",
            { Log::Error, 253, "Updating package archive failed",
                (QStringLiteral("error=engine.updateArchive failed|packageFolder=") + p1) } },
        { "updateState",
            [&](PackageDb &d) {
                const bool updated = d.updateState(p1, PackageState::Staging);
                return b(updated) + " " + QString::number(stateOf(p1));
            },
            "engine.updateState", { Instance, Database, u8(2), p1 }, "true 2", "false 3",
            { Log::Error, 252, "Updating package state failed",
                (QStringLiteral("error=engine.updateState failed|packageFolder=") + p1) },
            true },
        { "fetchDownloaded", [&](PackageDb &d) { return b(d.fetchDownloaded("eng_1_windows", "1.0")); },
            "engine.fetchDownloaded", { Instance, Database, text("eng_1_windows"), text("1.0"), u8(0), u8(7), u8(8) },
            "true", "false",
            { Log::Error, 428, "Check package was downloaded status failed", "error=engine.fetchDownloaded failed" } },
    };

    for (const CommandRow &row : rows) {
        SCOPED_TRACE(row.name);
        fresh();
        EXPECT_EQ(row.call(*db), row.result);
        const auto calls = fake().calls(row.command);
        EXPECT_EQ(calls.size(), 1);
        if (calls.size() != qsizetype(1))
            continue;
        EXPECT_EQ(argumentText(calls[0].arguments), argumentText(row.arguments));
        EXPECT_FALSE(calls[0].lowPriority);
        EXPECT_EQ(db->modified(), row.modifies ? 1 : 0);

        fresh();
        table.setAnswer(row.command, FakeEngineTable::Answer::Failure);
        EXPECT_EQ(row.call(*db), row.failureValue);
        ASSERT_TRUE(log->settle());
        const auto records = log->recordsWithId(row.failure.msgid);
        EXPECT_EQ(records.size(), 1);
        if (records.size() != qsizetype(1))
            continue;
        EXPECT_EQ(records[0]->level, row.failure.level);
        EXPECT_EQ(records[0]->category, row.failure.category);
        EXPECT_EQ(records[0]->message, row.failure.message);
        EXPECT_EQ(RecordingOutput::fieldsText(*records[0]), row.failure.fields);
        // Only a failed package row still counts as a change.
        EXPECT_EQ(db->modified(), QLatin1String(row.command) == "engine.setErrorPackage" ? 1 : 0);
    }
}

TEST_F(PackageDbTest, InsertPackageCreatesFolderAndRow)
{
    struct Row
    {
        const char *name;
        bool generated;
        bool configured; // the engine has a configuration row already
    };
    const Row rows[] = {
        { "downloaded, new engine", false, false },
        { "generated, configured engine", true, true },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fresh();
        if (row.configured)
            table.setConfiguration("name_windows", "{kept}");
        const QStringList before = entries(packagesDir);
        const QString path = db->insertPackage(QDir(packagesDir), "name_1_windows", "3.0", row.generated);

        const QFileInfo folder(path);
        EXPECT_TRUE(folder.isAbsolute());
        EXPECT_TRUE(folder.isDir());
        EXPECT_EQ(folder.absolutePath(), QDir(packagesDir).absolutePath());
        EXPECT_TRUE(QRegularExpression("^name_1_windows_[0-9A-Za-z]{6}$").match(folder.fileName()).hasMatch())
            << folder.fileName().toStdString();
        EXPECT_EQ(entries(packagesDir), sorted(before + QStringList { folder.fileName() }));

        const auto inserts = fake().calls("engine.insertPackage");
        EXPECT_EQ(inserts.size(), 1);
        if (inserts.size() != 1)
            continue;
        EXPECT_EQ(argumentText(inserts[0].arguments),
            argumentText(
                { Instance, text("name_windows"), text("name_1_windows"), Database, text("3.0"), folder.fileName(),
                    u8(0), QVariant::fromValue(clock.now().toMSecsSinceEpoch()), u8(row.generated ? 1 : 0) }));
        // The stored flag comes back with the row.
        const Packages downloading = db->fetchPackagesByState(PackageState::Downloading);
        EXPECT_EQ(downloading.size(), 1);
        if (downloading.size() != 1)
            continue;
        EXPECT_EQ(downloading[0].folder, folder.fileName());
        EXPECT_EQ(downloading[0].generated, row.generated);

        EXPECT_EQ(fake().calls("engine.addBlankConfiguration").size(), row.configured ? 0 : 1);
        EXPECT_EQ(table.configuration("name_windows").toString(), row.configured ? "{kept}" : "");
        EXPECT_EQ(db->modified(), 1);
        ASSERT_TRUE(log->settle());
        const auto generatedName = log->recordsWithId(930);
        EXPECT_EQ(generatedName.size(), 1);
        if (generatedName.size() == 1) {
            EXPECT_EQ(RecordingOutput::fieldsText(*generatedName[0]), "folder=" + path);
        }
    }
}

TEST_F(PackageDbTest, InsertPackageDrawsAgainForTakenName)
{
    QStringList checked;
    fake().setHandler("engine.isUniqueEngineFolder", [&checked](const FakeDbpg::Call &call) {
        checked.append(call.arguments.value(2).toString());
        // The first name is taken.
        return FakeDbpg::Reply::rows(
            checked.size() == 1 ? QVariantList { QVariant(QVariantList { checked.first() }) } : QVariantList());
    });
    const QStringList before = entries(packagesDir);
    const QString path = db->insertPackage(QDir(packagesDir), "name_1_windows", "3.0", false);
    ASSERT_EQ(checked.size(), 2);
    EXPECT_NE(checked[0], checked[1]);
    EXPECT_EQ(QFileInfo(path).fileName(), checked[1]);
    EXPECT_FALSE(QFileInfo::exists(QDir(packagesDir).filePath(checked[0])));
    EXPECT_EQ(entries(packagesDir), sorted(before + QStringList { checked[1] }));
}

TEST_F(PackageDbTest, InsertPackageGivesUpWhenEveryNameIsTaken)
{
    int checks = 0;
    fake().setHandler("engine.isUniqueEngineFolder", [&checks](const FakeDbpg::Call &call) {
        ++checks;
        return FakeDbpg::Reply::rows({ QVariant(QVariantList { call.arguments.value(2) }) });
    });
    const QStringList before = entries(packagesDir);
    QString path = "not answered";
    vek::test::runWithDeadline(
        "insertPackage with every name taken",
        [&] { path = db->insertPackage(QDir(packagesDir), "name_1_windows", "3.0", false); }, 30000);

    EXPECT_EQ(path, QString());
    EXPECT_GT(checks, 1);
    EXPECT_EQ(entries(packagesDir), before);
    EXPECT_TRUE(fake().calls("engine.insertPackage").isEmpty());
    EXPECT_EQ(db->modified(), 0);
    ASSERT_TRUE(log->settle());
    const auto records = log->recordsWithId(863);
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0]->level, Log::Warning);
    EXPECT_EQ(RecordingOutput::fieldsText(*records[0]),
        QStringLiteral("basePath=%1|attempts=%2").arg(packagesDir).arg(checks));
}

TEST_F(PackageDbTest, InsertPackageFailuresLeaveNoFolder)
{
    struct Row
    {
        const char *name;
        QString engineId;
        const char *failingCommand; // null: none
        bool missingBase;
        quint64 msgid;
        bool commandsSent;
    };
    const Row rows[] = {
        { "uniqueness check fails", "name_1_windows", "engine.isUniqueEngineFolder", false, 255, true },
        { "insert fails", "name_1_windows", "engine.insertPackage", false, 256, true },
        { "packages folder missing", "name_1_windows", nullptr, true, 862, false },
        { "engine id with a slash", "name/1_windows", nullptr, false, 862, false },
        { "engine id leaving the folder", "../escape", nullptr, false, 862, false },
        { "engine id dot dot", "..", nullptr, false, 862, false },
        { "engine id dot", ".", nullptr, false, 862, false },
        { "engine id with a backslash", "name\\1_windows", nullptr, false, 862, false },
        { "engine id with NUL", QString::fromUtf8("name\0x", 6), nullptr, false, 862, false },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fresh();
        if (row.failingCommand)
            table.setAnswer(row.failingCommand, FakeEngineTable::Answer::Failure);
        const QString base = row.missingBase ? tmp.filePath("missing") : packagesDir;
        const QStringList inside = entries(packagesDir);
        const QStringList outside = entries(tmp.path());

        EXPECT_EQ(db->insertPackage(QDir(base), row.engineId, "3.0", false), QString());
        EXPECT_EQ(entries(packagesDir), inside);
        EXPECT_EQ(entries(tmp.path()), outside);
        EXPECT_EQ(db->modified(), 0);
        EXPECT_EQ(fake().calls().isEmpty(), !row.commandsSent);
        ASSERT_TRUE(log->settle());
        const auto records = log->recordsWithId(row.msgid);
        EXPECT_EQ(records.size(), 1);
        if (records.size() != 1)
            continue;
        EXPECT_EQ(records[0]->level, Log::Warning);
        if (row.msgid == 862) {
            EXPECT_EQ(RecordingOutput::fieldsText(*records[0]), "basePath=" + base);
        }
    }
}

TEST_F(PackageDbTest, TempDirRemovesOnlyWhatItMade)
{
    struct Row
    {
        const char *name;
        bool existed; // the drawn path was there before
        bool keep; // autoRemove cleared
        bool valid;
        bool remains;
    };
    const Row rows[] = {
        { "made-and-dropped", false, false, true, false },
        { "made-and-kept", false, true, true, true },
        { "there-before", true, false, false, true },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Without "_XXXXXX" the pattern is the path itself, so an existing folder can be met on purpose.
        const QString path = tmp.filePath(row.name);
        if (row.existed)
            tmp.writeFile(QString::fromUtf8(row.name) + "/file", "x");
        {
            PackageDb::TempDir dir(path);
            EXPECT_EQ(dir.valid, row.valid);
            EXPECT_TRUE(dir.autoRemove);
            dir.autoRemove = !row.keep;
        }
        EXPECT_EQ(QFileInfo::exists(path), row.remains);
        if (row.existed) {
            EXPECT_TRUE(QFileInfo::exists(path + "/file"));
        }
    }
    PackageDb::TempDir drawn(tmp.filePath("a_XXXXXX_XXXXXX"));
    EXPECT_TRUE(QRegularExpression("/a_([0-9A-Za-z]{6})_\\1$").match(drawn.dir.path()).hasMatch())
        << drawn.dir.path().toStdString();
}

TEST_F(PackageDbTest, ConfigurationAndSchemaWithoutValue)
{
    struct Row
    {
        const char *name;
        std::function<void()> seed;
        std::function<QString(PackageDb &)> call;
        QString result;
        const char *repairCommand; // null: none
        QString repairArguments;
        QVariant stored; // the configuration of eng_windows afterwards
    };
    const Row rows[] = {
        { "configuration without row", [] {}, [](PackageDb &d) { return d.getConfiguration("new_1_linux"); }, "",
            "engine.addBlankConfiguration", argumentText({ Instance, text("new_linux") }), QString("{cfg}") },
        { "configuration null", [&] { table.setConfiguration("eng_windows", QVariant()); },
            [](PackageDb &d) { return d.getConfiguration("eng_1_windows"); }, "", "engine.updateConfiguration",
            argumentText({ Instance, text("eng_windows"), text("") }), QString("") },
        { "schema without row", [] {}, [](PackageDb &d) { return d.getSchema("new_1_linux"); }, "invalid", nullptr, {},
            QString("{cfg}") },
        { "schema null", [&] { table.setSchema("eng_windows", QVariant()); },
            [](PackageDb &d) { return d.getSchema("eng_1_windows"); }, "invalid", nullptr, {}, QString("{cfg}") },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fresh();
        row.seed();
        EXPECT_EQ(row.call(*db), row.result);
        EXPECT_EQ(fake().calls().size(), row.repairCommand ? 2 : 1);
        if (row.repairCommand) {
            const auto repairs = fake().calls(row.repairCommand);
            EXPECT_EQ(repairs.size(), 1);
            if (repairs.size() == 1) {
                EXPECT_EQ(argumentText(repairs[0].arguments), row.repairArguments);
            }
        }
        EXPECT_EQ(table.configuration("eng_windows"), row.stored);
        // A blank configuration is stored for the engine that had none.
        EXPECT_EQ(table.hasConfiguration("new_linux"), QLatin1String(row.name) == "configuration without row");
    }
}

TEST_F(PackageDbTest, FetchUpdatable)
{
    struct Row
    {
        const char *name;
        QString engineId;
        QString version;
        bool updatable;
        int updatableCalls;
        bool damagedRemoved = false;
    };
    const Row rows[] = {
        { "version downloaded already", "eng_1_windows", "1.0", false, 0 },
        { "version being downloaded", "new_1_linux", "1.0", false, 1 },
        { "version failed before", "oth_1_linux", "1.0", true, 1 },
        { "new version", "oth_1_linux", "2.0", true, 1 },
        // Counted as present by the module's queries, as any state but the ones they leave out.
        { "version arrived damaged", "dmg_1_linux", "1.0", true, 1, true },
        { "other version arrived damaged", "dmg_1_linux", "2.0", true, 1 },
        { "same version of another engine arrived damaged", "dmg_2_linux", "1.0", true, 1 },
    };
    const QString damaged = QStringLiteral("dmg_1_linux_EEEEEE");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fresh();
        table.addPackage({ 1, "new_1_linux", "1.0", "New", "util", "new_1_linux_DDDDDD", "", 0, 400, false, {} });
        table.addPackage({ 1, "dmg_1_linux", "1.0", "Dmg", "util", damaged, "", 7, 500, false, {} });
        tmp.writeFile("database/" + damaged + "/packagedescriptor.yml", "damaged");
        EXPECT_EQ(db->fetchUpdatable(row.engineId, row.version), row.updatable);
        EXPECT_EQ(fake().calls("engine.fetchDownloaded").size(), 1);
        EXPECT_EQ(fake().calls("engine.fetchUpdatable").size(), row.updatableCalls);
        EXPECT_EQ(stateOf(damaged), row.damagedRemoved ? -1 : 7);
        EXPECT_EQ(QFileInfo::exists(packagesDir + "/" + damaged), !row.damagedRemoved);
        ASSERT_TRUE(log->settle());
        const auto warnings = log->recordsWithId(5321);
        ASSERT_EQ(warnings.size(), row.damagedRemoved ? 1 : 0);
        if (row.damagedRemoved) {
            EXPECT_EQ(warnings[0]->level, Log::Warning);
            EXPECT_EQ(
                RecordingOutput::fieldsText(*warnings[0]), "engineId=dmg_1_linux|packageVersion=1.0|folder=" + damaged);
        }
    }
}

TEST_F(PackageDbTest, SaveResultTemplateChecksHashAndTemplate)
{
    struct Row
    {
        const char *name;
        QString hash;
        QString templ;
        bool saved;
        quint64 warning; // 0: none
    };
    const Row rows[] = {
        { "63 digits", QString(63, 'f'), "t", false, 5063 },
        { "64 digits then more", QString(64, 'F') + "-and-more", "t", true, 0 },
        { "64 digits after other text", "id:" + QString(64, '0'), "t", true, 0 },
        { "digits broken by a letter", QString(32, '1') + "g" + QString(32, '1'), "t", false, 5063 },
        { "empty template", QString(64, 'c'), "", false, 5064 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fresh();
        EXPECT_EQ(db->saveResultTemplate(row.hash, row.templ), row.saved);
        EXPECT_EQ(fake().calls("engine.saveResultTemplate").size(), row.saved ? 1 : 0);
        EXPECT_EQ(table.resultTemplate(row.hash), row.saved ? row.templ : QString());
        ASSERT_TRUE(log->settle());
        for (const quint64 id : { 5063, 5064 }) {
            const auto records = log->recordsWithId(id);
            EXPECT_EQ(records.size(), id == row.warning ? 1 : 0) << id;
            if (records.size() == 1) {
                EXPECT_EQ(records[0]->category, "common.result_preference");
                EXPECT_EQ(RecordingOutput::fieldsText(*records[0]), "hash=" + row.hash);
            }
        }
        EXPECT_EQ(log->recordsWithId(5066).size(), row.saved ? 1 : 0);
    }
}

TEST_F(PackageDbTest, RemovePackageDeletesOnlyAFolderNameBelowPackages)
{
    const QString outside = tmp.mkdir("outside");
    tmp.writeFile("outside/keep", "x");
    struct Row
    {
        const char *name;
        QString folder;
        QVariant answer; // invalid: the table's own answer
        quint64 msgid;
        QString fields;
        bool modifies;
    };
    const Row rows[] = {
        { "no row", "unknown", {}, 4343, "", false },
        { "folder name", Failed.folder, {}, 0, "", true },
        { "absolute path", Failed.folder, outside, 4344, "folder=" + outside, true },
        { "path leaving the folder", Failed.folder, "../outside", 4344, "folder=../outside", true },
        { "nested path", Failed.folder, Production.folder + "/sub", 4344, "folder=" + Production.folder + "/sub",
            true },
        // Against the working directory, ".." would be the fixture's "cwd" folder.
        { "dot dot", Failed.folder, "..", 4344, "folder=..", true },
        { "row without cell", Failed.folder, QVariantList(), 4344, "folder=", true },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fresh();
        tmp.writeFile("database/" + Production.folder + "/sub/file", "x");
        if (row.answer.isValid())
            fake().setRows("engine.removePackage",
                { QVariant(row.answer.typeId() == QMetaType::QVariantList ? row.answer.toList()
                                                                          : QVariantList { row.answer }) });
        db->removePackage(row.folder);

        EXPECT_EQ(QFileInfo::exists(packagesDir + "/" + Failed.folder), row.msgid != 0);
        EXPECT_TRUE(QFileInfo::exists(outside + "/keep"));
        EXPECT_TRUE(QFileInfo::exists(tmp.filePath("cwd/keep")));
        EXPECT_TRUE(QFileInfo::exists(packagesDir + "/" + Production.folder + "/sub/file"));
        EXPECT_EQ(db->modified(), row.modifies ? 1 : 0);
        ASSERT_TRUE(log->settle());
        for (const quint64 id : { 4343, 4344 }) {
            const auto records = log->recordsWithId(id);
            EXPECT_EQ(records.size(), id == row.msgid ? 1 : 0) << id;
            if (records.size() == 1) {
                EXPECT_EQ(RecordingOutput::fieldsText(*records[0]), row.fields);
            }
        }
    }
}

TEST_F(PackageDbTest, RemoveDownloadFolderRemovesOnlyAFolderNameBelowPackages)
{
    const QString outside = tmp.mkdir("outside");
    tmp.writeFile("outside/keep", "x");
    const QString link = packagesDir + "/link";
    struct Row
    {
        const char *name;
        QString folder;
        QString gone; // the entry of packagesDir removed; empty: the folder is refused
    };
    const Row rows[] = {
        { "folder name", Production.folder, Production.folder },
        { "link to an outside folder", "link", "link" },
        { "empty", "", "" },
        { "dot", ".", "" },
        // The parent holds "outside" and "cwd".
        { "dot dot", "..", "" },
        { "nested path", Production.folder + "/sub", "" },
        { "path leaving the folder", "../outside", "" },
        { "absolute path", outside, "" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fresh();
        tmp.writeFile("database/" + Production.folder + "/sub/file", "x");
        QFile::remove(link);
        ASSERT_TRUE(QFile::link(outside, link));
        db->removeDownloadFolder(row.folder);

        for (const QString &name : { Production.folder, Disabled.folder, Failed.folder, QString("link") }) {
            const QFileInfo entry(packagesDir + "/" + name);
            EXPECT_EQ(entry.exists() || entry.isSymLink(), name != row.gone) << name.toStdString();
        }
        EXPECT_EQ(
            QFileInfo::exists(packagesDir + "/" + Production.folder + "/sub/file"), row.gone != Production.folder);
        EXPECT_TRUE(QFileInfo::exists(outside + "/keep"));
        EXPECT_TRUE(QFileInfo::exists(tmp.filePath("cwd/keep")));
        ASSERT_TRUE(log->settle());
        const auto records = log->recordsWithId(4838);
        EXPECT_EQ(records.size(), row.gone.isEmpty() ? 1 : 0);
        if (records.size() == 1) {
            EXPECT_EQ(records[0]->level, Log::Warning);
            EXPECT_EQ(RecordingOutput::fieldsText(*records[0]), "folder=" + row.folder);
        }
    }
}

TEST_F(PackageDbTest, OperationsBuiltOnCommands)
{
    EXPECT_TRUE(db->isPackageDisabled("eng_1_windows"));
    ASSERT_TRUE(log->settle());
    ASSERT_EQ(log->recordsWithId(929).size(), 1);
    EXPECT_EQ(RecordingOutput::fieldsText(*log->recordsWithId(929)[0]), "engineId=eng_1_windows");
    ASSERT_EQ(log->recordsWithId(926).size(), 1);
    EXPECT_EQ(RecordingOutput::fieldsText(*log->recordsWithId(926)[0]), "engineId=eng_1_windows|state=9");
    EXPECT_FALSE(db->isPackageDisabled("oth_1_linux"));
    EXPECT_EQ(db->fetchPackageStateByFolder("unknown"), -1);
    EXPECT_TRUE(db->isBrandNewPackage("new_1_linux"));
    EXPECT_FALSE(db->isBrandNewPackage("eng_7_windows"));
    EXPECT_FALSE(db->setStateByEngineId("new_1_linux", PackageState::Staging, true));
    EXPECT_EQ(fake().calls("engine.updateState").size(), 0);
    EXPECT_TRUE(db->setStateByEngineId("eng_1_windows", PackageState::Staging, true));
    EXPECT_EQ(stateOf(Production.folder), 2);

    table.addPackage({ 1, "oth_1_linux", "1.1", "Oth", "util", "oth_1_linux_EEEEEE", "", 2, 60, false, {} });
    table.addPackage({ 1, "oth_1_linux", "1.2", "Oth", "util", "oth_1_linux_FFFFFF", "", 0, 70, false, {} });
    QStringList pairs;
    for (const auto &pair : db->fetchManualUpdatable("oth_1_linux"))
        pairs.append(QStringLiteral("%1:%2").arg(pair.first).arg(pair.second));
    EXPECT_EQ(pairs, QStringList({ "8:" + Failed.folder, "2:oth_1_linux_EEEEEE", "0:oth_1_linux_FFFFFF" }));

    db->removeDownloadFolder(Production.folder);
    EXPECT_FALSE(QFileInfo::exists(packagesDir + "/" + Production.folder));
    ASSERT_TRUE(log->settle());
    EXPECT_FALSE(log->contains(4838));
}

} // namespace
