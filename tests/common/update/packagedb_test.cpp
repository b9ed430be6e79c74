#include "common/base/extensionmanager.h"
#include "common/update/packagedb.h"
#include "common/update/packagedescriptor.h"
#include "fakes/fakedbpg.h"
#include "fakes/fakeenginetable.h"
#include "manualclock.h"
#include "packagefixture.h"
#include "updatetestutil.h"

#include <QDir>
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
        return QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    static FakeDbpg &fake() { return FakeDbpg::instance(); }

    vek::test::ManualClock clock;
    vek::Extension::ExtensionManager manager;
    FakeEngineTable table;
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
        ASSERT_EQ(calls.size(), 1);
        EXPECT_EQ(argumentText(calls[0].arguments), argumentText(row.arguments));
        EXPECT_FALSE(calls[0].lowPriority);
        EXPECT_EQ(db->modified(), row.modifies ? 1 : 0);

        fresh();
        table.setAnswer(row.command, FakeEngineTable::Answer::Failure);
        EXPECT_EQ(row.call(*db), row.failureValue);
        ASSERT_TRUE(log->settle());
        const auto records = log->recordsWithId(row.failure.msgid);
        ASSERT_EQ(records.size(), 1);
        EXPECT_EQ(records[0]->level, row.failure.level);
        EXPECT_EQ(records[0]->category, row.failure.category);
        EXPECT_EQ(records[0]->message, row.failure.message);
        EXPECT_EQ(RecordingOutput::fieldsText(*records[0]), row.failure.fields);
        // Only a failed package row still counts as a change.
        EXPECT_EQ(db->modified(), QLatin1String(row.command) == "engine.setErrorPackage" ? 1 : 0);
    }
}

} // namespace
