#include "common/update/updatewatcher.h"
#include "fifo.h"
#include "gate.h"
#include "manualclock.h"
#include "packagefixture.h"
#include "poolfixture.h"

#include <QFile>
#include <QFileInfo>

#include <memory>

namespace {

using vek::rest::TimeWindow;
using vek::test::FakeDbpg;
using vek::test::FakeEngineTable;
using vek::test::TestPackage;
using vek::test::waitUntil;
using vek::update::UpdateWatcher;

// Monday, 15 January 2024, 12:00 local time.
const TimeWindow MondayNoon { 1, 1, 12 * 60, 12 * 60 + 10 };

class UpdateWatcherTest : public vek::test::PoolFixture
{
protected:
    void SetUp() override
    {
        PoolFixture::SetUp();
        watcher = std::make_unique<UpdateWatcher>(pool.get(), &clock);
        // Checks run when a test asks, unless it shortens the quiet period.
        watcher->setCheckInterval(3600000);
        watcher->setRefreshInterval(3600000);
        pickup = tmp.filePath("pickup");
    }
    void TearDown() override
    {
        // A checker held at the gate would keep the watcher's destruction waiting.
        gate.open();
        watcher.reset();
        PoolFixture::TearDown();
    }

    QList<quint64> ids()
    {
        EXPECT_TRUE(log->settle());
        QList<quint64> result;
        for (const Log::log_info_ptr &record : log->records()) {
            if (record->category == QLatin1String("common.update")
                || record->category == QLatin1String("common.workflow"))
                result.append(record->msgid);
        }
        return result;
    }
    int countOf(quint64 msgid) { return ids().count(msgid); }
    // The "fileName" of each checker's "Trying to apply update".
    QStringList checkedFiles()
    {
        EXPECT_TRUE(log->settle());
        QStringList files;
        for (const Log::log_info_ptr &record : log->recordsWithId(1066))
            files.append(QFileInfo(vek::test::RecordingOutput::field(*record, "fileName")).fileName());
        files.sort();
        return files;
    }
    // Spins the event loop until the given number of checkers have finished and been counted down.
    bool waitFinished(int count)
    {
        return waitUntil([&] { return countOf(1088) >= count; });
    }

    vek::test::ManualClock clock;
    vek::test::Gate gate;
    std::unique_ptr<UpdateWatcher> watcher;
    QString pickup;
};

TEST_F(UpdateWatcherTest, EmptyPathWatchesNothing)
{
    watcher->setup(QString(), false, {});
    EXPECT_EQ(watcher->folderPath(), QString());
    watcher->forceRecheck_slot();
    watcher->checkFolder_slot();
    EXPECT_EQ(ids(), (QList<quint64> { 1079, 1084, 1084, 1085, 1087 }));
}

TEST_F(UpdateWatcherTest, MissingFolderIsCreatedWithItsParents)
{
    const QString nested = tmp.filePath("a/b/pickup");
    watcher->setup(nested, true, {});
    EXPECT_TRUE(QFileInfo(nested).isDir());
    EXPECT_EQ(watcher->folderPath(), nested);
    EXPECT_EQ(ids(), (QList<quint64> { 1079, 1080 }));
}

TEST_F(UpdateWatcherTest, FolderThatCannotBeCreatedLeavesTheWatcherUnset)
{
    const QString blocked = tmp.writeFile("file", "x") + "/pickup";
    watcher->setup(blocked, true, {});
    EXPECT_EQ(watcher->folderPath(), QString());
    EXPECT_EQ(ids(), (QList<quint64> { 1079, 1080, 1081 }));
}

// An exporter's copy in progress never reaches a checker; a finished descriptor does.
TEST_F(UpdateWatcherTest, OnlyFinishedDescriptorsStartCheckers)
{
    QDir().mkpath(pickup);
    for (const char *name : { "a.yml", "b.yml.in_progress", "c.yml.zip", "d.YML", "package.zip" })
        tmp.writeFile(QStringLiteral("pickup/") + name, "not a descriptor");
    watcher->setup(pickup, false, {});
    watcher->checkFolder_slot();
    ASSERT_TRUE(waitFinished(1));
    // Judged once every checker started has ended (the watcher waits for them), not at the first end.
    watcher.reset();
    EXPECT_EQ(checkedFiles(), QStringList { "a.yml" });
}

TEST_F(UpdateWatcherTest, SeveralDescriptorsStartTogetherAndHoldBackFurtherChecks)
{
    QDir().mkpath(pickup);
    TestPackage().write(pickup);
    QFile::copy(QDir(pickup).filePath("packagedescriptor.yml"), QDir(pickup).filePath("second.yml"));
    // Both checkers stop at the pool until the test lets them go.
    fake().setHandler("engine.isPinned", [this](const FakeDbpg::Call &) {
        gate.pass();
        return FakeDbpg::Reply::rows(QVariantList { QVariant(QVariantList { 1 }) });
    });
    startPool();
    watcher->setup(pickup, false, {});
    watcher->checkFolder_slot();
    ASSERT_TRUE(gate.waitForArrival());
    ASSERT_TRUE(waitUntil([&] { return checkedFiles().size() == 2; }));
    watcher->checkFolder_slot();
    EXPECT_EQ(countOf(1086), 1) << "a check while checkers run";
    gate.open();
    ASSERT_TRUE(waitFinished(2));
    EXPECT_EQ(checkedFiles(), (QStringList { "packagedescriptor.yml", "second.yml" }));
    EXPECT_EQ(countOf(5123), 2) << "pinned: both refused";
}

// A descriptor that leads to a FIFO is refused without waiting for a writer or for what a writer sends: its
// checker ends, and the next check runs.
TEST_F(UpdateWatcherTest, DescriptorThatIsAFifoDoesNotHoldTheChecks)
{
    QDir().mkpath(pickup);
    // A reader still waiting for either is let go as the test returns, before the watcher waits for its checkers.
    vek::test::Fifo noWriter(tmp.filePath("nowriter.fifo"));
    vek::test::Fifo silent(tmp.filePath("silent.fifo"), vek::test::Fifo::SilentWriter);
    // Reached through links, as the folder's listing leaves FIFOs themselves out.
    ASSERT_TRUE(QFile::link(noWriter.path(), QDir(pickup).filePath("a.yml")));
    ASSERT_TRUE(QFile::link(silent.path(), QDir(pickup).filePath("b.yml")));

    // While the folder keeps both, a check follows each that has ended.
    watcher->setCheckInterval(100);
    watcher->setup(pickup, false, {});
    ASSERT_TRUE(waitUntil([&] { return countOf(1066) >= 4; }));
    // Judged once every checker started has ended (the watcher waits for them).
    watcher.reset();
    const QStringList checked = checkedFiles();
    EXPECT_GE(checked.count("a.yml"), 2);
    EXPECT_GE(checked.count("b.yml"), 2);
    EXPECT_EQ(checked.size(), countOf(1068)) << "each checker ends with its descriptor refused";
    const QString refused = QStringLiteral("Parsing descriptor error: %1 (file to open is not a regular file)");
    for (const Log::log_info_ptr &record : log->recordsWithId(1068)) {
        const QString reason = vek::test::RecordingOutput::field(*record, "reason");
        EXPECT_TRUE(reason == refused.arg(QDir(pickup).filePath("a.yml"))
            || reason == refused.arg(QDir(pickup).filePath("b.yml")))
            << reason.toStdString();
    }
}

TEST_F(UpdateWatcherTest, DisabledPeriodHoldsBackEveryChecker)
{
    QDir().mkpath(pickup);
    tmp.writeFile("pickup/a.yml", "not a descriptor");
    watcher->setup(pickup, false, { MondayNoon });
    watcher->checkFolder_slot();
    EXPECT_EQ(countOf(4126), 1);
    clock.advanceMs(11 * 60 * 1000);
    watcher->checkFolder_slot();
    ASSERT_TRUE(waitFinished(1));
    EXPECT_EQ(checkedFiles(), QStringList { "a.yml" });
}

// Each change restarts the quiet period: the check runs once, after the last change.
TEST_F(UpdateWatcherTest, BurstOfChangesPostponesTheCheck)
{
    QDir().mkpath(pickup);
    watcher->setCheckInterval(3000);
    watcher->setup(pickup, false, {});
    for (int i = 0; i < 20; ++i) {
        tmp.writeFile(QStringLiteral("pickup/f%1").arg(i % 3), QByteArray::number(i));
        waitUntil([] { return false; }, 50);
    }
    ASSERT_GT(countOf(1082) + countOf(1083), 3) << "changes were seen";
    EXPECT_EQ(countOf(1085), 0) << "no check while changes keep coming";
    ASSERT_TRUE(waitUntil([&] { return countOf(1085) > 0; }));
    EXPECT_EQ(countOf(1085), 1);
    EXPECT_EQ(countOf(1066), 0) << "no descriptor";
}

TEST_F(UpdateWatcherTest, StopEndsWatching)
{
    QDir().mkpath(pickup);
    watcher->setCheckInterval(10);
    watcher->setup(pickup, false, {});
    watcher->stop();
    EXPECT_EQ(watcher->folderPath(), QString());
    tmp.writeFile("pickup/a.yml", "not a descriptor");
    // Long enough for a notification and the quiet period that a running watcher would take.
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(countOf(1082) + countOf(1085) + countOf(1066), 0);
}

// A signed package copied into the folder is applied once the folder is quiet, and removed when asked to.
TEST_F(UpdateWatcherTest, CopiedPackageIsAppliedAfterTheQuietPeriod)
{
    const QString source = tmp.filePath("source");
    TestPackage().write(source);
    for (const bool remove : { true, false }) {
        SCOPED_TRACE(remove ? "removeUpdates on" : "removeUpdates off");
        watcher.reset();
        table.clear();
        makePool();
        startPool();
        log->clear();
        const QString folder = tmp.mkdir(remove ? "pickup-remove" : "pickup-keep");
        watcher = std::make_unique<UpdateWatcher>(pool.get(), &clock);
        watcher->setCheckInterval(200);
        watcher->setup(folder, remove, {});
        // As an administrator copies it: the archive, then its descriptor.
        ASSERT_TRUE(QFile::copy(QDir(source).filePath("package.zip"), QDir(folder).filePath("package.zip")));
        ASSERT_TRUE(QFile::copy(
            QDir(source).filePath("packagedescriptor.yml"), QDir(folder).filePath("package-1700000000000.yml")));

        ASSERT_TRUE(waitUntil([&] { return countOf(1067) == 1; })) << "the package was not applied";
        QList<qint32> states;
        for (const FakeEngineTable::PackageRow &row : table.packages()) {
            if (row.engineId == QLatin1String("eng_1_linux"))
                states.append(row.state);
        }
        EXPECT_EQ(states, QList<qint32> { 1 });
        ASSERT_TRUE(waitFinished(1));
        EXPECT_EQ(QDir(folder).entryList(QDir::Files),
            (remove ? QStringList() : QStringList { "package-1700000000000.yml", "package.zip" }));
        watcher.reset();
        stopPool();
    }
}

} // namespace
