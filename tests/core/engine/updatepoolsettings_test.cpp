/*
 * Connects the pool to a real settings store and checks that stored settings and later changes
 * reach its statistics timer and its update windows. The pool starts before it is added as a
 * listener, and its state is read on its own thread.
 */
#include "../../common/rest/settingsfixture.h"
#include "corepoolfixture.h"
#include "tempdir.h"

#include <QTimer>

#include <memory>

namespace {

using vek::test::TestCorePool;

const QString Update = QStringLiteral("/admin/config/update");
const QString Statistic = QStringLiteral("/admin/config/statistic");

// The pool registered as a listener of a real settings store; the time of day is the store's clock.
class PoolSettingsTest : public vek::test::StoreFixture
{
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        // Two o'clock, so a report time of "3:00" is 3600000 ms away.
        clock.set(QDateTime(QDate(2024, 1, 15), QTime(2, 0)));
        pool = std::make_unique<TestCorePool>(QDir(dirs.mkdir("engines")), QDir(dirs.mkdir("databases")),
            vek::update::RemoteFile(), nullptr, nullptr, nullptr, nullptr, QSet<QString> { "*" }, 60000, &clock);
        pool->start();
        ASSERT_TRUE(pool->waitUntilReady());
    }
    void TearDown() override
    {
        // A running QThread must not be destroyed, so the thread ends first.
        pool->stopAndWait();
        pool.reset();
        StoreFixture::TearDown();
    }

    // (interval, active) of the statistics timer.
    QPair<int, bool> statistics()
    {
        QPair<int, bool> result;
        pool->onPoolThread([&] {
            result = { pool->statisticsTimer()->interval(), pool->statisticsTimer()->isActive() };
        });
        return result;
    }

    vek::test::TempDir dirs;
    std::unique_ptr<TestCorePool> pool;
};

TEST_F(PoolSettingsTest, FollowsTheStatisticAndUpdateSettings)
{
    EXPECT_EQ(pool->keys(), (QStringList { Update, Statistic }));
    // The stored default time has a one-digit hour.
    table.setShared(Statistic, R"({"reporting":true,"time":"3:00","report_info_enable":{}})");
    table.setShared(Update, R"({"disabledupdate":[{"from":1500,"to":1530}]})");
    // Registration hands over the values already stored, so they are written before it.
    store->addListener(pool.get());
    EXPECT_EQ(statistics(), qMakePair(3600000, true));
    QList<vek::rest::TimeWindow> windows;
    pool->onPoolThread([&] { windows = pool->timeWindows(); });
    ASSERT_EQ(windows.size(), 1);
    // Times are minutes of the week: 1500 is 1440 + 60, day 2 at minute 60, and 1530 ends at
    // minute 90.
    EXPECT_EQ(windows[0].fromDay, 2);
    EXPECT_EQ(windows[0].fromMinute, 60);
    EXPECT_EQ(windows[0].toMinute, 90);

    // A later write, on the writer's thread.
    pool->onConfig(Statistic, { { "reporting", false }, { "time", "3:00" } });
    EXPECT_FALSE(statistics().second);
    // Without a "disabledupdate" entry the former window is dropped.
    pool->onConfig(Update, {});
    pool->onPoolThread([&] { windows = pool->timeWindows(); });
    EXPECT_TRUE(windows.isEmpty());
}

} // namespace
