/*
 * Drives a health checker and compares the readiness record it publishes in the shared asset. The
 * inputs are two configuration keys, the engine table and queue size in the status manager, and
 * the answer to a database test. Table rows hand the configuration straight to the listener and
 * evaluate once by hand; the remaining tests write through the store, to show when the engine part
 * is recomputed and when the polling timer runs. Configuration and engine states have to be in
 * place before the evaluation that should see them.
 */
#include "core/services/healthchecker.h"

#include "../../common/rest/settingsfixture.h"
#include "common/base/commonfunctions.h"
#include "common/base/globalasset.h"
#include "common/rest/healthcheckvalidator.h"
#include "common/rest/scanvalidators.h"
#include "core/engine/corestatusmanager.h"
#include "support/corestatusmanagertestaccess.h"
#include "support/waituntil.h"

#include <QTimer>

#include <memory>

namespace {

using vek::GlobalAsset;
using vek::core::CoreEngineStatus;
using vek::core::CoreStatusManagerTestAccess;
using vek::core::HealthChecker;
using vek::test::FakeSettingsTable;
using vek::test::waitUntil;

const QString HealthCheck = QStringLiteral("/admin/config/healthcheck");
const QString Scan = QStringLiteral("/admin/config/scan");
// Id of the log record that checks() counts to tell how many evaluations have run.
constexpr quint64 Checking = 4714;

// The published record in one line, so that a table row states all of it.
QString text(const GlobalAsset::ReadinessInfo &info)
{
    // Flags go through arg() as integers, so true prints as 1 and false as 0. Engines keep the
    // order in which they were published, which makes that order part of the comparison.
    QStringList engines;
    for (const auto &engine : info.engines)
        engines.append(QStringLiteral("%1:%2:%3").arg(engine.name).arg(engine.required).arg(engine.available));
    return QStringLiteral("db=%1 enabled=%2 M=%3 C=%4 T=%5 healthy=%6 R=%7 enough=%8 engines=[%9]")
        .arg(info.databaseReachable)
        .arg(info.checkEnabled)
        .arg(info.queueLimitPerAgent)
        .arg(info.queueSize)
        .arg(info.scanQueuePercent)
        .arg(info.queueWithinLimit)
        .arg(info.requiredActiveEngines)
        .arg(info.enoughActiveEngines)
        .arg(engines.join(','));
}

// `activeAv` active anti-malware engines, an active engine of another type, and `inactive` ids.
QMap<QString, CoreEngineStatus> engineTable(int activeAv, const QStringList &inactive = {})
{
    // With activeAv = 2 the table holds av0_1_linux, av1_1_linux and dlp_1_linux, all active. The
    // last has type 2 and must not count towards the required number: 299 active engines of type 1
    // plus this one still fall short of 300.
    QMap<QString, CoreEngineStatus> table;
    auto add = [&](const QString &id, quint32 type, bool active) {
        CoreEngineStatus status;
        status.id = id;
        status.engine_type = type;
        status.active = active;
        table.insert(vek::core::engineStatusKey(id), status);
    };
    for (int i = 0; i < activeAv; ++i)
        add(QStringLiteral("av%1_1_linux").arg(i), 1, true);
    add(QStringLiteral("dlp_1_linux"), 2, true);
    for (const QString &id : inactive)
        add(id, 1, false);
    return table;
}

class HealthCheckerTest : public vek::test::StoreFixture
{
protected:
    void SetUp() override
    {
        // The base fixture goes first, because the lines below use its store.
        StoreFixture::SetUp();
        store->registerValidator(HealthCheck, new vek::rest::HealthCheckValidator(store.get()));
        store->registerValidator(Scan, new vek::rest::ScanValidator);
        // Stored rows to update, as the store's defaults make them.
        table.setShared(HealthCheck, QStringLiteral("{}"));
        table.setShared(Scan, QStringLiteral(R"({"max_queue_per_agent": 500})"));
        // The checker gets plain pointers to the asset, the store and the status manager, so these
        // have to outlive it.
        checker = std::make_unique<HealthChecker>(&asset, store.get(), &status);
        // A minute between polls keeps the timer out of tests that evaluate by hand; the polling
        // test sets its own short interval.
        checker->setInterval(60000);
        store->addListener(checker.get());
    }
    void TearDown() override
    {
        // The checker goes before the base fixture is taken down, since it was given that
        // fixture's store.
        checker.reset();
        StoreFixture::TearDown();
    }

    void write(const QString &key, const char *json)
    {
        QString error;
        // A failed assertion returns from this helper only, so the calling test carries on and
        // fails later as well.
        ASSERT_TRUE(store->setConfiguration(key, vek::jsonToVariantMap(QString::fromUtf8(json)), "admin", &error))
            << error.toStdString();
    }
    QString evaluate()
    {
        // Runs one evaluation directly, without the timer, so the record read next belongs to this
        // call.
        checker->healthChecker_slot();
        return text(asset.readinessInfo());
    }
    int checks()
    {
        // Settles the recorder before counting, so that the number is not taken while records are
        // still on their way.
        EXPECT_TRUE(recorder->settle());
        return recorder->recordsWithId(Checking).size();
    }

    // Declared before the checker, which is given the addresses of both: members are destroyed in
    // reverse order.
    GlobalAsset asset;
    vek::core::CoreStatusManager status;
    std::unique_ptr<HealthChecker> checker;
};

struct Row
{
    const char *name;
    const char *healthCheck;
    const char *scan;
    quint32 queue;
    int activeAv;
    QStringList inactive;
    bool dbFails;
    const char *expected;
};

// GoogleTest calls this to print the parameter; without it a failure would show the raw bytes of
// the row.
void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

// A disabled check publishes a blank record: the queue and its limit read 0 although the rows set
// both to 10, and the database shows as unreachable although its test was not told to fail.
const char *const Disabled = "db=0 enabled=0 M=0 C=0 T=0 healthy=0 R=0 enough=0 engines=[]";

// Without settings the check is enabled, T is 100 and R is 0. The queue is within its limit up to
// T percent of M: with M=3 and T=50 that is 1.5, so 1 passes and 2 does not. A limit of 0 is
// unhealthy even with an empty queue. Required engines come out sorted, without the empty name,
// and spellings that differ in case stay separate entries. They match the id regardless of case,
// and an inactive engine still counts as available.
const Row rows[] = {
    { "enable_feature_missing", "{}", R"({"max_queue_per_agent": 10})", 10, 0, {}, false,
        "db=1 enabled=1 M=10 C=10 T=100 healthy=1 R=0 enough=1 engines=[]" },
    { "enable_feature_true", R"({"enable_feature": true})", R"({"max_queue_per_agent": 10})", 10, 0, {}, false,
        "db=1 enabled=1 M=10 C=10 T=100 healthy=1 R=0 enough=1 engines=[]" },
    { "enable_feature_false", R"({"enable_feature": false})", R"({"max_queue_per_agent": 10})", 10, 0, {}, false,
        Disabled },
    { "enable_feature_empty_text", R"({"enable_feature": ""})", R"({"max_queue_per_agent": 10})", 10, 0, {}, false,
        Disabled },
    { "queue_100_10_of_10", R"({"scan_queue": 100})", R"({"max_queue_per_agent": 10})", 10, 0, {}, false,
        "db=1 enabled=1 M=10 C=10 T=100 healthy=1 R=0 enough=1 engines=[]" },
    { "queue_100_11_of_10", R"({"scan_queue": 100})", R"({"max_queue_per_agent": 10})", 11, 0, {}, false,
        "db=1 enabled=1 M=10 C=11 T=100 healthy=0 R=0 enough=1 engines=[]" },
    { "queue_0_empty", R"({"scan_queue": 0})", R"({"max_queue_per_agent": 10})", 0, 0, {}, false,
        "db=1 enabled=1 M=10 C=0 T=0 healthy=1 R=0 enough=1 engines=[]" },
    { "queue_0_not_empty", R"({"scan_queue": 0})", R"({"max_queue_per_agent": 10})", 1, 0, {}, false,
        "db=1 enabled=1 M=10 C=1 T=0 healthy=0 R=0 enough=1 engines=[]" },
    { "queue_50_1_of_3", R"({"scan_queue": 50})", R"({"max_queue_per_agent": 3})", 1, 0, {}, false,
        "db=1 enabled=1 M=3 C=1 T=50 healthy=1 R=0 enough=1 engines=[]" },
    { "queue_50_2_of_3", R"({"scan_queue": 50})", R"({"max_queue_per_agent": 3})", 2, 0, {}, false,
        "db=1 enabled=1 M=3 C=2 T=50 healthy=0 R=0 enough=1 engines=[]" },
    { "max_queue_per_agent_0", "{}", R"({"max_queue_per_agent": 0})", 0, 0, {}, false,
        "db=1 enabled=1 M=0 C=0 T=100 healthy=0 R=0 enough=1 engines=[]" },
    { "engines_0_required_none_active", R"({"number_active_av_engines": 0})", "{}", 0, 0, {}, false,
        "db=1 enabled=1 M=0 C=0 T=100 healthy=0 R=0 enough=1 engines=[]" },
    { "engines_300_required_300_active", R"({"number_active_av_engines": 300})", "{}", 0, 300, {}, false,
        "db=1 enabled=1 M=0 C=0 T=100 healthy=0 R=300 enough=1 engines=[]" },
    { "engines_300_required_299_active", R"({"number_active_av_engines": 300})", "{}", 0, 299, {}, false,
        "db=1 enabled=1 M=0 C=0 T=100 healthy=0 R=300 enough=0 engines=[]" },
    { "required_engines_by_case", R"({"required_engines": ["ClamX", "", "clamx", "Absent"]})", "{}", 0, 0,
        { "clamx_1_linux" }, false,
        "db=1 enabled=1 M=0 C=0 T=100 healthy=0 R=0 enough=1 engines=[Absent:1:0,ClamX:1:1,clamx:1:1]" },
    { "database_test_fails", "{}", R"({"max_queue_per_agent": 10})", 0, 0, {}, true,
        "db=0 enabled=1 M=10 C=0 T=100 healthy=1 R=0 enough=1 engines=[]" },
};

class HealthCheckerTable : public HealthCheckerTest, public ::testing::WithParamInterface<Row>
{
};

TEST_P(HealthCheckerTable, PublishesTheReadinessRecord)
{
    const Row &row = GetParam();
    // Handed over directly: the store's validators refuse some of these values (an empty "enable_feature", a
    // queue limit below 4), which the listener takes as given.
    checker->onConfig(HealthCheck, vek::jsonToVariantMap(QString::fromUtf8(row.healthCheck)));
    checker->onConfig(Scan, vek::jsonToVariantMap(QString::fromUtf8(row.scan)));
    // Has to precede the evaluation: engine states changed after it are not picked up until the
    // engines are marked dirty.
    CoreStatusManagerTestAccess::setStatuses(status, engineTable(row.activeAv, row.inactive));
    status.setCurrentQueueSize(int(row.queue));
    if (row.dbFails)
        table.setAnswer("setup.testDbConnection", FakeSettingsTable::Answer::Failure);

    EXPECT_EQ(evaluate(), QString::fromUtf8(row.expected));
}

// The row name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, HealthCheckerTable, ::testing::ValuesIn(rows),
    [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

TEST_F(HealthCheckerTest, EnginePartIsRecomputedOnlyWhenEnginesAreDirty)
{
    write(HealthCheck, R"({"number_active_av_engines": 1, "required_engines": ["av0"]})");
    write(Scan, R"({"max_queue_per_agent": 10})");
    CoreStatusManagerTestAccess::setStatuses(status, engineTable(1));
    status.setCurrentQueueSize(5);
    EXPECT_EQ(evaluate(), "db=1 enabled=1 M=10 C=5 T=100 healthy=1 R=1 enough=1 engines=[av0:1:1]");

    // Removes av0 without telling the checker. The next record shows the new queue size and
    // database failure, 20 against a limit of 10, but keeps the old engine results.
    CoreStatusManagerTestAccess::setStatuses(status, engineTable(0));
    status.setCurrentQueueSize(20);
    table.setAnswer("setup.testDbConnection", FakeSettingsTable::Answer::Failure);
    EXPECT_EQ(evaluate(), "db=0 enabled=1 M=10 C=20 T=100 healthy=0 R=1 enough=1 engines=[av0:1:1]");

    // Now the engine part is computed afresh: no active engine against one required, and av0 is
    // gone.
    checker->setEnginesDirty();
    EXPECT_EQ(evaluate(), "db=0 enabled=1 M=10 C=20 T=100 healthy=0 R=1 enough=0 engines=[av0:1:0]");
}

TEST_F(HealthCheckerTest, PollingStopsWhenDisabledAndStartsAgainWhenEnabled)
{
    checker->setInterval(10);
    checker->start();
    // Two evaluations show that the timer repeats; a single one could come from the start alone.
    ASSERT_TRUE(waitUntil([&] { return checks() >= 2; }));

    write(HealthCheck, R"({"enable_feature": false})");
    ASSERT_TRUE(waitUntil([&] { return !asset.readinessInfo().checkEnabled; }));
    EXPECT_FALSE(checker->isPolling());
    // Counted only after the blank record has appeared, so the evaluation that published it is
    // already included.
    const int stoppedAt = checks();
    // Twenty intervals pass without an evaluation.
    bool passed = false;
    QTimer::singleShot(200, [&] { passed = true; });
    ASSERT_TRUE(waitUntil([&] { return passed; }));
    EXPECT_EQ(checks(), stoppedAt);

    write(HealthCheck, R"({"enable_feature": true})");
    // Asks for at least two new evaluations, because one alone would not prove that the timer is
    // running again.
    EXPECT_TRUE(waitUntil([&] { return asset.readinessInfo().checkEnabled && checks() > stoppedAt + 1; }));
    EXPECT_TRUE(checker->isPolling());
}

} // namespace
