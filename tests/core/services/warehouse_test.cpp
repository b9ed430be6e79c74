#include "core/services/warehouse.h"

#include "../../common/rest/settingsfixture.h"
#include "common/base/serviceregistry.h"
#include "common/rest/storagevalidators.h"
#include "support/waituntil.h"

#include <QTimer>

#include <limits>
#include <memory>

namespace {

using vek::core::Warehouse;
using vek::test::waitUntil;

const QString StatSetting = QStringLiteral("/admin/config/statsetting");
const QString CleanupCommand = QStringLiteral("stats.cleanupBefore");
constexpr qint64 Hour = 3600000;
constexpr qint64 MaxHours = Warehouse::MaxRetentionHours;
constexpr quint64 RetentionOff = 4116;

// A host's warehouse facade: its clean-up is one command of its own that removes everything older than the
// cut-off in one go.
class TestWarehouse : public Warehouse
{
public:
    TestWarehouse(const QString &schema, const vek::Clock *clock, int reminderMs = Hour)
        : Warehouse(schema, 1, clock, reminderMs)
    {
    }
    ~TestWarehouse() override { stopCleanup(); }

    void requestCleanup(qint64 retention) override
    {
        retentions.append(retention);
        Warehouse::requestCleanup(retention);
    }
    QList<qint64> retentions;

protected:
    bool cleanupBefore(qint64 cutoff) override
    {
        invoke(CleanupCommand, QVariantList { instanceId(), schemaName(), cutoff }, nullptr, nullptr);
        return false;
    }
};

class WarehouseTest : public vek::test::StoreFixture
{
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        fake().setRows(CleanupCommand, {});
    }

    std::unique_ptr<TestWarehouse> makeWarehouse(const QString &schema = QStringLiteral("stats"), int reminderMs = Hour)
    {
        auto warehouse = std::make_unique<TestWarehouse>(schema, &clock, reminderMs);
        warehouse->init(&manager);
        return warehouse;
    }

    // The cut-offs the clean-up passes of this facade ran with, in order.
    static QList<qint64> cutoffs(const QString &schema = QStringLiteral("stats"))
    {
        QList<qint64> values;
        for (const auto &call : fake().calls(CleanupCommand)) {
            if (call.arguments.value(1).toString() == schema)
                values.append(call.arguments.value(2).toLongLong());
        }
        return values;
    }
};

TEST_F(WarehouseTest, RangeGivesRetentionAndReminder)
{
    struct Row
    {
        const char *name;
        double range;
        qint64 retention; // -1: retention off
        bool reminding;
    };
    const Row rows[] = {
        { "whole hours", 24, 24 * Hour, true },
        { "fraction of an hour dropped", 24.9, 24 * Hour, true },
        { "default, beyond 32 bits", 4380, 4380 * Hour, true },
        { "below one hour counts as one", 0.5, Hour, true },
        { "zero switches off", 0, -1, false },
        { "negative switches off", -1, -1, false },
        { "2^31 hours", 2147483648.0, qint64(2147483648) * Hour, true },
        { "largest range", double(MaxHours), MaxHours * Hour, true },
        // Beyond, the retention in ms would not fit 64 bits.
        { "one hour more switches off", double(MaxHours + 1), -1, false },
        { "2^57 + 1 switches off", double((qint64(1) << 57) + 1), -1, false },
        { "INT64_MAX switches off", double(std::numeric_limits<qint64>::max()), -1, false },
        { "infinity switches off", std::numeric_limits<double>::infinity(), -1, false },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fake().reset();
        fake().setRows(CleanupCommand, {});
        auto warehouse = makeWarehouse();
        warehouse->setCleanupRange_slot(48); // reminder on, so that switching it off shows
        warehouse->runCleanupStep();
        ASSERT_TRUE(recorder->settle());
        const int offBefore = recorder->recordsWithId(RetentionOff).size();

        warehouse->setCleanupRange_slot(row.range);
        warehouse->runCleanupStep();
        EXPECT_EQ(warehouse->retentions.last(), row.retention);
        EXPECT_EQ(warehouse->isReminding(), row.reminding);
        // A retention that reaches back before the epoch has no cut-off either.
        if (row.retention < 0 || row.retention >= nowMs()) {
            EXPECT_EQ(cutoffs(), QList<qint64> { nowMs() - 48 * Hour });
            ASSERT_TRUE(recorder->settle());
            EXPECT_EQ(recorder->recordsWithId(RetentionOff).size(), offBefore + 1);
            // The next scheduling finds retention still off.
            warehouse->remindCleanup_slot();
            warehouse->runCleanupStep();
            EXPECT_EQ(cutoffs().size(), 1);
            ASSERT_TRUE(recorder->settle());
            EXPECT_EQ(recorder->recordsWithId(RetentionOff).size(), offBefore + 2);
        } else {
            EXPECT_EQ(cutoffs(), (QList<qint64> { nowMs() - 48 * Hour, nowMs() - row.retention }));
        }
    }
}

TEST_F(WarehouseTest, ReminderSchedulesAPassTowardsTheMovedCutoff)
{
    auto warehouse = makeWarehouse(QStringLiteral("stats"), 10);
    warehouse->start();
    warehouse->setCleanupRange_slot(2);
    ASSERT_TRUE(waitUntil([&] { return cutoffs().size() == 1; }));
    const qint64 first = cutoffs().first();
    EXPECT_EQ(first, nowMs() - 2 * Hour);

    clock.advanceMs(Hour);
    EXPECT_TRUE(waitUntil([&] { return cutoffs().contains(first + Hour); }));
}

TEST_F(WarehouseTest, SuppressedStartRunsNoCleanupTimerButKeepsTheRange)
{
    auto suppressed = makeWarehouse(QStringLiteral("suppressed"));
    suppressed->setStartSuppressed(true);
    suppressed->start();
    auto started = makeWarehouse(QStringLiteral("started"));
    started->start();
    suppressed->setCleanupRange_slot(24);
    started->setCleanupRange_slot(24);

    // Both clean-up timers would tick at the same interval, the suppressed one's started first.
    ASSERT_TRUE(waitUntil([&] { return cutoffs(QStringLiteral("started")).size() == 1; }));
    EXPECT_TRUE(cutoffs(QStringLiteral("suppressed")).isEmpty());

    suppressed->runCleanupStep();
    EXPECT_EQ(cutoffs(QStringLiteral("suppressed")), QList<qint64> { nowMs() - 24 * Hour });
}

TEST_F(WarehouseTest, RangeWrittenToTheStoreReachesTheSlot)
{
    store->registerValidator(StatSetting, new vek::rest::WarehouseValidator);
    table.setShared(StatSetting, QStringLiteral(R"({"cleanuprange": 4380})"));
    auto warehouse = makeWarehouse();
    store->addListener(warehouse.get());
    QString error;
    ASSERT_TRUE(store->setConfiguration(StatSetting, { { "cleanuprange", 0 } }, "admin", &error))
        << error.toStdString();
    ASSERT_TRUE(waitUntil([&] { return !warehouse->isReminding() && recorder->contains(RetentionOff); }));

    ASSERT_TRUE(store->setConfiguration(StatSetting, { { "cleanuprange", 12 } }, "admin", &error))
        << error.toStdString();
    ASSERT_TRUE(waitUntil([&] { return warehouse->isReminding(); }));
    warehouse->runCleanupStep();
    EXPECT_EQ(cutoffs(), QList<qint64> { nowMs() - 12 * Hour });
}

TEST(CoreWareHouseTest, InitTakesTheExtensionHostFromTheRegistry)
{
    vek::ServiceRegistry registry;
    vek::Extension::ExtensionManager manager;
    vek::core::CoreWareHouse empty;
    empty.init(&registry);
    EXPECT_EQ(empty.extensionManager(), nullptr);

    registry.add(&manager);
    vek::core::CoreWareHouse holder;
    holder.init(&registry);
    EXPECT_EQ(holder.extensionManager(), &manager);
}

} // namespace
