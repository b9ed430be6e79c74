/*
 * Checks CoreEngineKernel against a fake module that the extension manager knows as ekm. setup()
 * books the module's log event, after which a delivered record is either passed on to the log or
 * dropped. Methods go out as numbered calls whose requests the fake keeps for comparison, and
 * engine events come back through booked callbacks. The fake module is one shared instance, so it
 * is reset around each test, and in some tests before each row.
 */
#include "core/agent/coreenginekernel.h"

#include "common/base/extensionmanager.h"
#include "common/log/logger.h"

#include "fakes/fakemodule.h"
#include "fakes/recordingcallback.h"
#include "fakes/recordingoutput.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

namespace {

using vek::core::CoreEngineKernel;
using vek::test::FakeModule;
using vek::test::RecordingCallback;
using vek::test::RecordingOutput;
using Kind = FakeModule::Kind;

constexpr int LogEvent = 2301;

class CoreEngineKernelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fake.reset();
        RecordingCallback::clear();
        host.addModule("ekm", FakeModule::libraryPath(), false);
        // At Info the logger drops debug records, but the override lifts record 90005 to an error.
        log = RecordingOutput::install(Log::Info, Log::parseOverrides({ "90005:error" }));
    }
    void TearDown() override { fake.reset(); }

    FakeModule &fake = FakeModule::instance();
    // Declared before the kernel, which is given its address, so it is destroyed after it.
    vek::Extension::ExtensionManager host;
    CoreEngineKernel kernel { QVariantMap { { "ekm_key", "value" } } };
    RecordingOutput *log = nullptr;
};

// Module and message are fixed, and the relay test compares the logged category and text with
// them; level, id and parameters vary by row.
QVariantMap logInfo(int level, quint64 id, const QVariantMap &parameters = {})
{
    return { { "log_level", level }, { "log_id", id }, { "log_module", "ekm.scanner" },
        { "log_message", "Engine loaded" }, { "log_parameters", parameters } };
}

// A record is passed on when rc is 0 or missing and log_info is a map; an rc of 1 or -2 drops it.
// What gets through still meets the logger's own level: debug record 90006 is lost below Info,
// while 90005 comes out as an error through its override.
TEST_F(CoreEngineKernelTest, ModuleLogRecordsAreRelayedUnlessFailedOrEmpty)
{
    struct Row
    {
        const char *name;
        QVariantMap record;
        quint64 id;
        std::optional<qint32> loggedAt; // no value: nothing logged
        Log::LogParams fields;
    };
    const QVariantMap parameters { { "zeta", "z" }, { "alpha", 5 }, { "mid", true } };
    // The logged values are text, in key order: the number 5 becomes "5" and the boolean becomes
    // "true".
    const Log::LogParams sortedFields { { "alpha", "5" }, { "mid", "true" }, { "zeta", "z" } };
    const Row rows[] = {
        { "full record", { { "rc", 0 }, { "log_info", logInfo(Log::Warning, 90001, parameters) } }, 90001, Log::Warning,
            sortedFields },
        { "without rc", { { "log_info", logInfo(Log::Error, 90002) } }, 90002, Log::Error, {} },
        { "rc 1", { { "rc", 1 }, { "log_info", logInfo(Log::Error, 90003) } }, 90003, std::nullopt, {} },
        { "negative rc", { { "rc", -2 }, { "log_info", logInfo(Log::Error, 90004) } }, 90004, std::nullopt, {} },
        { "override raises a debug record", { { "rc", 0 }, { "log_info", logInfo(Log::Debug, 90005) } }, 90005,
            Log::Error, {} },
        { "below the logger's level", { { "rc", 0 }, { "log_info", logInfo(Log::Debug, 90006) } }, 90006, std::nullopt,
            {} },
        { "no log_info", { { "rc", 0 } }, 90007, std::nullopt, {} },
        { "log_info not a map", { { "rc", 0 }, { "log_info", "log_id=90008" } }, 90008, std::nullopt, {} },
    };
    kernel.setup(&host);
    ASSERT_EQ(fake.bookingCount("ekm", LogEvent), 1);

    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(fake.deliver("ekm", LogEvent, { row.record }));
        ASSERT_TRUE(log->settle());
        const Log::log_info_ptr record = log->find(row.id);
        ASSERT_EQ(bool(record), row.loggedAt.has_value());
        if (!record)
            continue;
        EXPECT_EQ(record->level, *row.loggedAt);
        EXPECT_EQ(record->category, "ekm.scanner");
        EXPECT_EQ(record->message, "Engine loaded");
        EXPECT_EQ(record->params, row.fields);
    }
    // Record 4726 is the warning for a failed booking, and the booking in setup() succeeded here.
    EXPECT_FALSE(log->contains(4726));
}

// The booking fails in three ways, and each gives one warning with the error text that the module
// supplied. An answer without rc counts as a failure here, with an empty error, unlike a log
// record without rc, which is passed on.
TEST_F(CoreEngineKernelTest, FailedLogBookingWarnsAndTheClientStillWorks)
{
    struct Row
    {
        const char *name;
        std::function<void()> script;
        QString error;
    };
    const Row rows[] = {
        { "refused",
            [this] {
                fake.setReply("ekm", Kind::Book, LogEvent, FakeModule::Reply::refuse(-1, QStringLiteral("no channel")));
            },
            "no channel" },
        { "without rc", [this] { fake.setReply("ekm", Kind::Book, LogEvent, FakeModule::Reply::withoutRc()); }, "" },
        { "thrown",
            [this] {
                fake.setThrow("ekm", Kind::Book, LogEvent, std::make_exception_ptr(std::runtime_error("no thread")));
            },
            "no thread" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Reset before the row's script is set, so an earlier row's reply cannot answer this
        // booking; the cleared log lets the warnings be counted from zero.
        fake.reset();
        log->clear();
        row.script();
        CoreEngineKernel client { QVariantMap() };
        client.setup(&host);

        ASSERT_TRUE(log->settle());
        const QList<Log::log_info_ptr> warnings = log->recordsWithId(4726);
        ASSERT_EQ(warnings.size(), 1);
        EXPECT_EQ(warnings[0]->level, Log::Warning);
        EXPECT_EQ(warnings[0]->category, "core.config");
        EXPECT_EQ(warnings[0]->message, "Failed to setup module log callback");
        EXPECT_EQ(warnings[0]->params, (Log::LogParams { { "error", row.error }, { "event", "2301" } }));

        QString error;
        EXPECT_TRUE(client.setEngineTargetVersion("e-1", "2.0", &error));
        EXPECT_EQ(fake.calls("ekm").last().id, 1210);
    }
}

// Unlike setup(), this keeps the manager for calls but does not book event 2301, so the module's
// log records are not relayed.
TEST_F(CoreEngineKernelTest, SetExtensionManagerKeepsTheHostWithoutTheRelay)
{
    kernel.setExtensionManager(&host);
    QString error;
    EXPECT_TRUE(kernel.setEngineTargetVersion("e-1", "2.0", &error));
    EXPECT_EQ(fake.bookingCount("ekm", LogEvent), 0);
    EXPECT_EQ(kernel.configuration(), (QVariantMap { { "ekm_key", "value" } }));
}

// The schema version comes in as text and goes out as a double; "abc" and the empty text are sent
// as 0.0 and the call still succeeds.
TEST_F(CoreEngineKernelTest, ScanPreferencesGoOutWithANumericSchemaVersion)
{
    struct Row
    {
        const char *name;
        QString schemaVersion;
        double sent;
    };
    const Row rows[] = {
        { "decimal", "3.5", 3.5 },
        { "whole", "2", 2.0 },
        { "not a number", "abc", 0.0 },
        { "empty", "", 0.0 },
    };
    const QVariantMap answer { { "result", 0 }, { "pref_out", "{\"a\":1}" }, { "pref_schema", "{}" } };
    kernel.setup(&host);
    fake.setReply("ekm", Kind::Invoke, 1208, FakeModule::Reply::answer(0, answer));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QVariantMap output;
        QString error;
        EXPECT_TRUE(kernel.handleScanPreferences("dlp-1", "{\"x\":2}", row.schemaVersion, 120000, &output, &error));
        EXPECT_EQ(output, answer);

        const FakeModule::Call call = fake.calls("ekm").last();
        EXPECT_EQ(call.kind, Kind::Invoke);
        EXPECT_EQ(call.id, 1208);
        const QVariantMap input = call.request.value("input").toMap();
        EXPECT_EQ(input,
            (QVariantMap { { "engine_id", "dlp-1" }, { "timeout", QVariant::fromValue<quint64>(120000) },
                { "pref_in", "{\"x\":2}" }, { "pref_schema_version", row.sent } }));
        // The types are checked apart from the map, since QVariant compares numbers of different
        // types by value and an int of 120000 would pass there.
        EXPECT_EQ(input.value("timeout").metaType(), QMetaType::fromType<quint64>());
        EXPECT_EQ(input.value("pref_schema_version").metaType(), QMetaType::fromType<double>());
    }
}

// A refusal makes the call return false and hands on the module's error text. The empty target
// version is still sent, as an empty string.
TEST_F(CoreEngineKernelTest, TargetVersionIsMethod1210)
{
    kernel.setup(&host);
    fake.setReply("ekm", Kind::Invoke, 1210, FakeModule::Reply::refuse(-5, QStringLiteral("unknown engine")));
    QString error;
    EXPECT_FALSE(kernel.setEngineTargetVersion("av-1", "", &error));
    EXPECT_EQ(error, "unknown engine");
    const FakeModule::Call call = fake.calls("ekm").last();
    EXPECT_EQ(call.request,
        (QVariantMap { { "module", "ekm" }, { "mid", 1210 },
            { "input", QVariantMap { { "engine_id", "av-1" }, { "target_version", "" } } } }));
}

// Each row books one of the two events, then has the module deliver both, and only the booked one
// may reach the callback.
TEST_F(CoreEngineKernelTest, EngineEventsReachTheirCallbackWithItsContextFromTheModulesThread)
{
    struct Row
    {
        const char *name;
        int event;
        int otherEvent;
        bool (CoreEngineKernel::*bookEvent)(kvs_notify_t, void *, QString *);
    };
    const Row rows[] = {
        { "1221", 1221, 1222, &CoreEngineKernel::bookEvent1221 },
        { "1222", 1222, 1221, &CoreEngineKernel::bookEvent1222 },
    };
    kernel.setup(&host);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fake.reset();
        RecordingCallback::clear();
        int context = 0;
        QString error;
        ASSERT_TRUE((kernel.*row.bookEvent)(&RecordingCallback::callback, &context, &error));
        EXPECT_EQ(fake.calls("ekm").last().request,
            (QVariantMap { { "module", "ekm" }, { "event", row.event }, { "input", QVariantMap() } }));

        const QVariantMap first { { "event", row.event }, { "payload", QVariantMap { { "engine", "av" } } } };
        const QVariantMap second { { "event", row.event }, { "payload", QVariantMap { { "engine", "ds" } } } };
        // This record names the booked event but is delivered as the other one, so the count of 2
        // below, not 3, shows that routing goes by the event it came under and not by its
        // contents.
        ASSERT_TRUE(fake.deliver("ekm", row.otherEvent, { first }));
        ASSERT_TRUE(fake.deliver("ekm", row.event, { first, second }));

        const QList<RecordingCallback::Delivery> deliveries = RecordingCallback::deliveries();
        ASSERT_EQ(deliveries.size(), 2);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(deliveries[i].record, i == 0 ? first : second);
            EXPECT_EQ(deliveries[i].context, &context);
            // The callback runs on the thread the module delivers from, with no hand-over to
            // another.
            EXPECT_EQ(deliveries[i].thread, fake.deliveryThread());
        }
    }
}

} // namespace
