/*
 * Checks how a retention setting, in minutes for the sanitized and DLP storages and in hours for
 * the quarantine, becomes the milliseconds passed to the facade's requestCleanup, and whether the
 * cleanup reminder then runs. RangeRecorder takes the facade's place and notes each value, so the
 * tests read the result of the conversion from its list. Two tests call the range slot directly;
 * the last lets the settings store deliver a JSON value, which takes effect once the storage's
 * posted events are run. Off and ranges too large for 64-bit milliseconds both arrive as -1, with
 * the reminder stopped.
 */
#include "common/rest/settingsfixture.h"
#include "core/scan/dlpstorage.h"
#include "core/scan/quarantine.h"
#include "core/scan/quarantinedbprivate.h"
#include "core/scan/sanitizedstorage.h"

#include <QCoreApplication>

#include <functional>
#include <limits>
#include <optional>

namespace {

using namespace vek::test;
using vek::core::DLPStorage;
using vek::core::Quarantine;
using vek::core::QuarantineDbPrivate;
using vek::core::RetentionStorage;
using vek::core::SanitizedStorage;
using vek::core::StorageDbPrivate;

constexpr qint64 MaxHours = StorageDbPrivate::MaxRetentionHours;
constexpr qint64 MaxMinutes = StorageDbPrivate::MaxRetentionMinutes;

// A facade that keeps every retention it is given.
template <class Facade> class RangeRecorder : public Facade
{
public:
    using Facade::Facade;
    // Notes the value and then passes it on, so the base facade still acts on it. `override` makes
    // the build fail if the base's signature changes, where the list would otherwise silently stay
    // empty.
    void requestCleanup(qint64 retention) override
    {
        ranges.append(retention);
        Facade::requestCleanup(retention);
    }
    // In the order of the calls, repeated values included.
    QList<qint64> ranges;
};

class RangeDb : public RangeRecorder<StorageDbPrivate>
{
public:
    RangeDb()
        : RangeRecorder("sanitize", 1)
    {
    }
};

TEST(RetentionStorageRange, MinutesReachTheFacadeAndDriveTheReminder)
{
    struct Row
    {
        const char *name;
        std::optional<double> before; // set first, so that a change shows
        double range;
        qint64 retention;
        // Includes the signal that `before` causes: 0.0 followed by 1.5 gives stop, then start.
        QStringList signalsSeen;
        bool reminding;
    };
    // In the largest row, 153722867280912 × 60000 is 9223372036854720000. Doubles of that size are
    // 1024 apart and this product lies halfway between two of them, so it is rounded up by 512.
    // One more minute would exceed the 64-bit range.
    const Row rows[] = {
        { "off", 1.0, 0.0, -1, { "start", "stop" }, false },
        { "half a minute", std::nullopt, 0.5, 30000, { "start" }, true },
        { "a minute and a half", 0.0, 1.5, 90000, { "stop", "start" }, true },
        { "2^31 minutes", std::nullopt, 2147483648.0, qint64(2147483648) * 60000, { "start" }, true },
        // The product is taken in double: the nearest to MaxMinutes × 60000.
        { "largest range", std::nullopt, double(MaxMinutes), 9223372036854720512, { "start" }, true },
        // Beyond, the retention in ms has no 64-bit value: it keeps everything, as off does.
        { "one minute more", 1.0, double(MaxMinutes + 1), -1, { "start", "stop" }, false },
        { "2^57 + 1 minutes", 1.0, double((qlonglong(1) << 57) + 1), -1, { "start", "stop" }, false },
        { "INT64_MAX minutes", 1.0, double(std::numeric_limits<qint64>::max()), -1, { "start", "stop" }, false },
        { "negative beyond", 1.0, -double(MaxMinutes + 1), -1, { "start", "stop" }, false },
        { "infinity", 1.0, std::numeric_limits<double>::infinity(), -1, { "start", "stop" }, false },
        { "not a number", 1.0, std::numeric_limits<double>::quiet_NaN(), -1, { "start", "stop" }, false },
    };
    const std::pair<const char *, std::function<std::unique_ptr<RetentionStorage>(StorageDbPrivate *)>> storages[] = {
        { "sanitized", [](StorageDbPrivate *db) { return std::make_unique<SanitizedStorage>(nullptr, db); } },
        { "dlp", [](StorageDbPrivate *db) { return std::make_unique<DLPStorage>(nullptr, db); } },
    };
    for (const auto &[storageName, make] : storages) {
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(storageName) + ", " + row.name);
            RangeDb db;
            auto storage = make(&db);
            QStringList seen;
            // Connected before the first range is set, so that its signal is seen too. A lambda
            // connected without a context object runs inside the emitting call, so the list is
            // complete when the slot returns.
            QObject::connect(
                storage.get(), &RetentionStorage::startCleanupReminder_signal, [&seen] { seen << "start"; });
            QObject::connect(storage.get(), &RetentionStorage::stopCleanupReminder_signal, [&seen] { seen << "stop"; });
            if (row.before)
                storage->setCleanupRange_slot(*row.before);
            storage->setCleanupRange_slot(row.range);
            // value() answers 0 for an index outside the list. A facade that was given nothing
            // therefore fails the comparison, as no row expects 0.
            EXPECT_EQ(db.ranges.value(db.ranges.size() - 1), row.retention);
            EXPECT_EQ(seen, row.signalsSeen);
            EXPECT_EQ(storage->reminder().isActive(), row.reminding);
            // The interval is one hour whatever the range, also while the reminder is stopped.
            EXPECT_EQ(storage->reminder().interval(), 3600000);
        }
    }
}

// Uses one quarantine throughout, so the list grows with each call of the slot: 2 hours add
// 7200000, then 0 adds -1.
TEST(QuarantineRange, HoursReachTheFacadeAndDriveTheHourlyReminder)
{
    RangeRecorder<QuarantineDbPrivate> db;
    Quarantine quarantine(nullptr, &db);
    quarantine.setCleanupRange_slot(2);
    EXPECT_EQ(db.ranges, QList<qint64> { 7200000 });
    EXPECT_TRUE(quarantine.reminder().isActive());
    EXPECT_EQ(quarantine.reminder().interval(), 3600000);

    quarantine.setCleanupRange_slot(0);
    EXPECT_EQ(db.ranges, (QList<qint64> { 7200000, -1 }));
    EXPECT_FALSE(quarantine.reminder().isActive());

    struct Row
    {
        const char *name;
        qlonglong range;
        qint64 retention; // -1: off, the reminder stopped
    };
    // 3600000 is 28125 × 2^7, so 2^57 × 3600000 is a multiple of 2^64 and vanishes in 64-bit
    // arithmetic; only the extra hour would be left.
    const Row rows[] = {
        { "2^31 hours", qlonglong(1) << 31, (qint64(1) << 31) * 3600000 },
        { "largest range", MaxHours, MaxHours * 3600000 },
        // Beyond, the retention in ms would wrap (2^57 + 1 hours to exactly one hour).
        { "one hour more", MaxHours + 1, -1 },
        { "2^57 + 1 hours", (qlonglong(1) << 57) + 1, -1 },
        { "INT64_MAX", std::numeric_limits<qlonglong>::max(), -1 },
        { "INT64_MIN", std::numeric_limits<qlonglong>::min(), -1 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Starts the reminder again before each row, so that a refused range shows by stopping it.
        quarantine.setCleanupRange_slot(2);
        quarantine.setCleanupRange_slot(row.range);
        EXPECT_EQ(db.ranges.last(), row.retention);
        EXPECT_EQ(quarantine.reminder().isActive(), row.retention >= 0);
    }
}

class StorageListenerTest : public StoreFixture
{
};

// The store hands each listener its stored value at registration; the range follows on the storage's thread.
TEST_F(StorageListenerTest, DeliveryReachesTheFacadeRange)
{
    RangeDb sanitizeDb;
    RangeDb dlpDb;
    RangeRecorder<QuarantineDbPrivate> quarantineDb;
    SanitizedStorage sanitized(nullptr, &sanitizeDb);
    DLPStorage dlp(nullptr, &dlpDb);
    Quarantine quarantine(nullptr, &quarantineDb);
    struct Row
    {
        const char *name;
        QString path;
        QString stored;
        // `listener` and `object` point to the same storage through two of its base classes: one
        // takes the setting, the other names whose posted events to run.
        vek::rest::ConfigDb::Listener *listener;
        QObject *object;
        const QList<qint64> *ranges;
        qint64 retention;
    };
    // 3 minutes are 180000 ms and 5 hours are 18000000 ms. The two minute storages read maxage,
    // the quarantine cleanuprange.
    const Row rows[] = {
        { "sanitized", "/admin/config/sanitize", R"({"maxage": 3})", &sanitized, &sanitized, &sanitizeDb.ranges,
            180000 },
        { "dlp", "/admin/config/dlp", R"({"maxage": 0})", &dlp, &dlp, &dlpDb.ranges, -1 },
        { "quarantine", "/admin/config/quarantine", R"({"cleanuprange": 5})", &quarantine, &quarantine,
            &quarantineDb.ranges, 18000000 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.listener->keys(), QStringList { row.path });
        // Stored before the registration, because the registration is what delivers the value.
        freshTable(row.path, row.stored);
        store->addListener(row.listener);
        // No event loop runs in this test, so the posted slot call is carried out by hand.
        QCoreApplication::sendPostedEvents(row.object, QEvent::MetaCall);
        EXPECT_EQ(*row.ranges, QList<qint64> { row.retention });
        // Another path is not this storage's.
        row.listener->onConfig("/admin/config/other", { { "maxage", 7 }, { "cleanuprange", 7 } });
        // Runs the queue again: a call posted for the other path would now show as a second entry.
        QCoreApplication::sendPostedEvents(row.object, QEvent::MetaCall);
        EXPECT_EQ(row.ranges->size(), 1);
    }
}

} // namespace
