/*
 * Checks what the pool does with events of the "ekm" module. The pool books two events, the fake
 * module delivers records from its own thread, and the pool handles them on its thread, where they
 * change the status table, failure counts, package states or stored result templates. Booking
 * comes before the pool starts, and deliver() waits until the pool has worked through its queue,
 * so a test can look at the result at once. The fake module is shared by the whole process and is
 * therefore reset around each test.
 */
#include "corepoolfixture.h"

#include "common/base/sanitizerannotations.h"
#include "core/agent/coreenginekernel.h"
#include "fakes/fakemodule.h"

#include <QThread>

#include <optional>
#include <stdexcept>

namespace {

using vek::test::CorePoolFixture;
using vek::test::FakeModule;
using vek::update::PackageState;
using Kind = FakeModule::Kind;

const QString Linux = QStringLiteral("eng_1_linux");
// Two hashes of 64 characters: templates are stored under the first, while the second stays
// unknown.
const QString Hash = QString(64, QLatin1Char('a'));
const QString OtherHash = QString(64, QLatin1Char('b'));
// The events the pool books: this one carries engine status and templates, the next one engine
// failures.
constexpr int StatusEvent = 1221;
constexpr int FailureEvent = 1222;

// Tells on which thread each status change arrived.
class ThreadListener : public vek::core::CoreStatusManager::Listener
{
public:
    // Notes the calling thread itself, since the listener is called on whichever thread changes
    // the status.
    void onStatusChanged(const QString &) override { threads.append(QThread::currentThread()); }
    QStringList keys() override { return { QStringLiteral("set_engine_status") }; }
    // Has no lock: the tests read it only after deliver() has returned. The pointers are compared,
    // never followed.
    QList<QThread *> threads;
};

// Builds one status record. The engine's own status sits under a key that is the engine id itself,
// next to "engine_id": an update of eng_1_linux holds "engine_id" = eng_1_linux and "eng_1_linux"
// = { "engine_version": "1.0" }. Parts that are not given are left out.
QVariantMap statusEvent(const QString &operation, const QString &engineId, const QVariantMap &status = {},
    const QString &processStatus = QString())
{
    QVariantMap payload { { "operation", operation } };
    // Tests for null and not for empty: QString() leaves the key out, while "" sends it with an
    // empty value. Both forms are needed for the case of the missing id.
    if (!engineId.isNull())
        payload.insert("engine_id", engineId);
    if (!status.isEmpty())
        payload.insert(engineId, status);
    if (!processStatus.isEmpty())
        payload.insert("process_status", processStatus);
    return { { "event", StatusEvent }, { "payload", payload } };
}

class EkmEventsTest : public CorePoolFixture
{
protected:
    void SetUp() override
    {
        // Drops bookings and prepared replies of an earlier test before the base fixture builds
        // anything.
        fakeModule.reset();
        CorePoolFixture::SetUp();
        // A fatal failure in the base set-up only leaves that function, so this one has to stop by
        // itself.
        if (HasFatalFailure())
            return;
        // The module has to be known to the manager before the kernel is set up with that manager.
        manager.addModule("ekm", FakeModule::libraryPath(), false);
        kernel.setup(&manager);
        statusManager.registerEngineSources(&listener);
        // Forgets any change reported during registration, so the tests count from zero.
        listener.threads.clear();
        // Replaces the base fixture's rows by one engine and one database of the same id, both in
        // production, in the folders e1 and d10.
        table.clear();
        table.addPackage({ 0, Linux, "1.0", "Eng", "av", "e1", "a.zip", 3, 100, false, {} });
        table.addPackage({ 1, Linux, "10", "Eng", "av", "d10", "b.zip", 3, 100, false, {} });
    }
    void TearDown() override
    {
        fakeModule.reset();
        CorePoolFixture::TearDown();
    }

    void bookAndStart()
    {
        // Booked while the thread is not yet running, so no event can reach a half-prepared pool.
        pool->bookEkmEvents(&manager, &kernel);
        startPool();
    }

    // Delivers from the module's thread, then lets the pool handle what was queued.
    void deliver(int event, const QList<QVariantMap> &records)
    {
        // A failed assertion leaves only this helper; the calling test goes on.
        ASSERT_TRUE(fakeModule.deliver("ekm", event, records));
        // The empty call lines up behind the events already queued, so they have been handled when
        // it returns.
        pool->onPoolThread([] {});
    }

    // Keyed by folder because an engine and its database share the same id.
    QMap<QString, qint32> states() const
    {
        QMap<QString, qint32> result;
        for (const auto &p : table.packages())
            result.insert(p.folder, p.state);
        return result;
    }

    FakeModule &fakeModule = FakeModule::instance();
    vek::core::CoreEngineKernel kernel { QVariantMap() };
    ThreadListener listener;
};

TEST_F(EkmEventsTest, UpdateAndRemoveReachTheStatusTableOnThePoolThread)
{
    bookAndStart();
    deliver(StatusEvent, { statusEvent("update", Linux, { { "engine_version", "1.0" }, { "active", true } }) });
    EXPECT_EQ(statusManager.getEngineVersions().keys(), QStringList { Linux });

    // The removal has to take out the entry which the update put in. The two events cause one
    // change each, hence two recorded threads.
    deliver(StatusEvent, { statusEvent("remove", Linux) });
    EXPECT_TRUE(statusManager.getEngineVersions().isEmpty());
    ASSERT_EQ(listener.threads.size(), 2);
    // The pool is itself the QThread, so its address can be compared with the recorded ones.
    for (QThread *thread : qAsConst(listener.threads))
        EXPECT_EQ(thread, pool.get());
}

TEST_F(EkmEventsTest, AnUpdateWithoutEngineIdIsIgnoredWithAWarning)
{
    bookAndStart();
    // Fills the table first: comparing two empty tables would not show that the faulty updates
    // left it alone.
    deliver(StatusEvent, { statusEvent("update", Linux, { { "engine_version", "1.0" } }) });
    const QVariantMap before = statusManager.getEngineVersions();
    ASSERT_EQ(before.keys(), QStringList { Linux });
    // Only the warnings of the next delivery may remain for problemIds().
    log->clear();

    // One record lacks the key and one has it empty; each gives its own warning, hence the same id
    // twice.
    deliver(StatusEvent, { statusEvent("update", QString()), statusEvent("update", "") });
    EXPECT_EQ(statusManager.getEngineVersions(), before);
    EXPECT_EQ(problemIds(), (QList<quint64> { 4915, 4915 }));
}

TEST_F(EkmEventsTest, CrashesCountUnderTheProductionVersions)
{
    // The database package is not in production: only the engine counts.
    table.clear();
    table.addPackage({ 0, Linux, "1.0", "Eng", "av", "e1", "a.zip", 3, 100, false, {} });
    table.addPackage({ 1, Linux, "10", "Eng", "av", "d10", "b.zip", 1, 100, false, {} });
    bookAndStart();
    // "Process crashed" and "Process timed out" count as process failures while "Process ended"
    // does not, so three events give 2. They leave failedCount at 0, as the two counters are
    // separate.
    deliver(StatusEvent,
        { statusEvent("update", Linux, { { "engine_version", "1.0" } }, "Process crashed"),
            statusEvent("update", Linux, { { "engine_version", "1.0" } }, "Process timed out"),
            statusEvent("update", Linux, { { "engine_version", "1.0" } }, "Process ended") });
    vek::core::EngineFailureStats engineCounts;
    vek::core::EngineFailureStats databaseCounts;
    pool->onPoolThread([&] {
        engineCounts = pool->engineFailureStats();
        databaseCounts = pool->databaseFailureStats();
    });
    EXPECT_EQ(engineCounts.value(Linux).value("1.0").processFailureCount, 2);
    EXPECT_EQ(engineCounts.value(Linux).value("1.0").failedCount, 0);
    EXPECT_TRUE(databaseCounts.isEmpty());
}

TEST_F(EkmEventsTest, AFailureEventMovesTheProductionPackagesToTemporarilyFailed)
{
    // A production package of another engine, which has to keep its state.
    table.addPackage({ 1, "other_1_linux", "10", "Eng", "av", "o10", "b.zip", 3, 100, false, {} });
    bookAndStart();
    deliver(FailureEvent, { { { "event", FailureEvent }, { "payload", QVariantMap { { "engine_id", Linux } } } } });
    // Both packages of the failed engine go from 3 to 5, the database as well as the engine, and
    // o10 stays at 3.
    EXPECT_EQ(states(), (QMap<QString, qint32> { { "e1", 5 }, { "d10", 5 }, { "o10", 3 } }));
}

// The copies of these are freed too, which the leak check of the sanitizer build shows.
TEST_F(EkmEventsTest, EventsWithoutEffectChangeNothing)
{
    bookAndStart();
    deliver(StatusEvent, { statusEvent("update", Linux, { { "engine_version", "1.0" } }) });
    // Taken after a valid update, so an ignored record that cleared the table would be noticed.
    const QVariantMap before = statusManager.getEngineVersions();
    const QMap<QString, qint32> statesBefore = states();
    // An empty record, a wrong event number with a payload, another without one, and the right
    // event with an unknown operation.
    deliver(StatusEvent,
        { QVariantMap(), { { "event", 0 }, { "payload", QVariantMap { { "engine_id", Linux } } } },
            { { "event", 4711 } }, statusEvent("rename", Linux) });
    EXPECT_EQ(statusManager.getEngineVersions(), before);
    EXPECT_EQ(states(), statesBefore);
}

TEST_F(EkmEventsTest, TemplatesAreStoredAndReadBackByHash)
{
    bookAndStart();
    // The preference travels as JSON text inside the status, not as a nested map, so the pool has
    // to parse it.
    const QString preference = QStringLiteral(R"({"result_preference":[{"hash":"%1","template":"T1"}]})").arg(Hash);
    deliver(StatusEvent, { statusEvent("update", Linux, { { "result_preference", preference } }) });
    EXPECT_EQ(table.resultTemplate(Hash), "T1");

    QString read;
    // Starts with a text, so the empty result shows that the slot answers for an unknown hash too.
    QString missing = "unchanged";
    {
        // A blocking queued call from the test thread, which Qt orders out of ThreadSanitizer's sight.
        const vek::SanitizerCallerHop hop(static_cast<QObject *>(pool.get()));
        emit pool->getResultTemplate_signal(Hash, &read);
    }
    {
        const vek::SanitizerCallerHop hop(static_cast<QObject *>(pool.get()));
        emit pool->getResultTemplate_signal(OtherHash, &missing);
    }
    EXPECT_EQ(read, "T1");
    EXPECT_EQ(missing, "");
}

TEST_F(EkmEventsTest, TemplateCases)
{
    struct Row
    {
        const char *name;
        QString preference;
        // The result as logged: true once the array has elements, even if one of them could not be
        // saved.
        bool result;
        QString error;
        // Id of the expected warning, or empty if the case has none to look for.
        std::optional<quint64> warning;
        QStringList stored;
    };
    const QString valid = QStringLiteral(R"({"hash":"%1","template":"T1"})").arg(Hash);
    // The first five cases fail before any element is looked at. After that, each element counts
    // for itself: "x" and the one without a hash give the same error, with nothing between "hash "
    // and ";", and the valid neighbour is still stored, whether it comes before or after.
    const Row rows[] = {
        { "not JSON", "not json", false, "Result preference is empty!", 4912, {} },
        { "empty object", "{}", false, "Result preference is empty!", 4912, {} },
        { "no array", R"({"other":1})", false, "Cannot convert to json array!", 4913, {} },
        { "not an array", R"({"result_preference":"x"})", false, "Cannot convert to json array!", 4913, {} },
        { "empty array", R"({"result_preference":[]})", false, "Array of scan result preferences templates is empty!",
            4914, {} },
        { "one stored, one without hash", QStringLiteral(R"({"result_preference":[%1,{"template":"T2"}]})").arg(valid),
            true, "Cannot save template of hash ;", std::nullopt, { Hash } },
        { "an element that is no object", QStringLiteral(R"({"result_preference":["x",%1]})").arg(valid), true,
            "Cannot save template of hash ;", std::nullopt, { Hash } },
        { "all stored", QStringLiteral(R"({"result_preference":[%1]})").arg(valid), true, "", std::nullopt, { Hash } },
    };
    bookAndStart();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The pool runs on through all rows, so a template of the previous row has to go first.
        table.clear();
        log->clear();
        deliver(StatusEvent, { statusEvent("update", Linux, { { "result_preference", row.preference } }) });
        ASSERT_TRUE(log->settle());
        QStringList stored;
        if (!table.resultTemplate(Hash).isEmpty())
            stored.append(Hash);
        EXPECT_EQ(stored, row.stored);

        const QString resultText = row.result ? "true" : "false";
        // Compared as a whole, so the order of the fields counts as well.
        const Log::LogParams fields { { "engine_id", Linux }, { "result", resultText }, { "error", row.error },
            { "result_preference", row.preference } };
        const auto debug = log->find(4910);
        ASSERT_TRUE(debug);
        EXPECT_EQ(debug->level, Log::Debug);
        EXPECT_EQ(debug->category, "core.result_preference");
        EXPECT_EQ(debug->message, "Save result preference with status");
        EXPECT_EQ(debug->params, fields);
        const auto info = log->find(4911);
        // The debug record comes for every row, the info record only when the result is false.
        EXPECT_EQ(bool(info), !row.result);
        if (info) {
            EXPECT_EQ(info->level, Log::Info);
            EXPECT_EQ(info->params, fields);
        }
        if (row.warning) {
            const auto warning = log->find(*row.warning);
            ASSERT_TRUE(warning);
            EXPECT_EQ(warning->level, Log::Warning);
            EXPECT_EQ(warning->category, "core.result_preference");
            EXPECT_EQ(warning->message, row.error);
            // The key is written with a space here, unlike "result_preference" in the other two
            // records.
            EXPECT_EQ(warning->params, (Log::LogParams { { "result preference", row.preference } }));
        }
    }
}

TEST_F(EkmEventsTest, FailureEventsAreBookedFirstAndAFailedBookingIsLogged)
{
    struct Row
    {
        const char *name;
        std::optional<int> refused; // the event whose booking the module refuses
        // The order in which the pool tried to book, including a refused attempt.
        QList<int> attempted;
        bool warned;
        QString error = "refused";
    };
    // A refusal ends the booking: when the failure event is refused, the status event is not even
    // tried. When the status event is refused, the failure event was already attempted before it.
    const Row rows[] = {
        { "both booked", std::nullopt, { FailureEvent, StatusEvent }, false },
        { "failure event refused: the status event is not booked", FailureEvent, { FailureEvent }, true },
        { "status event refused", StatusEvent, { FailureEvent, StatusEvent }, true },
        { "refused without an error text", StatusEvent, { FailureEvent, StatusEvent }, true, "" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Clears replies and recorded calls of the row before; the new pool has booked nothing
        // yet.
        fakeModule.reset();
        makePool();
        log->clear();
        if (row.refused) {
            // An empty text stands for a refusal that carries no error text; the warning then has
            // an empty field.
            const auto error = row.error.isEmpty() ? std::nullopt : std::optional<QString>(row.error);
            fakeModule.setReply("ekm", Kind::Book, *row.refused, FakeModule::Reply::refuse(-3, error));
        }
        pool->bookEkmEvents(&manager, &kernel);
        QList<int> attempted;
        // Other calls to the module may be recorded as well, so only bookings are picked out.
        for (const auto &call : fakeModule.calls("ekm")) {
            if (call.kind == Kind::Book)
                attempted.append(call.id);
        }
        EXPECT_EQ(attempted, row.attempted);
        ASSERT_TRUE(log->settle());
        const auto warning = log->find(4732);
        ASSERT_EQ(bool(warning), row.warned);
        if (warning) {
            EXPECT_EQ(warning->level, Log::Warning);
            EXPECT_EQ(warning->category, "core.update");
            EXPECT_EQ(warning->message, "Failed while booking kvsekm event");
            EXPECT_EQ(warning->params, (Log::LogParams { { "error", row.error } }));
        }
    }
}

// The module keeps its bookings; events for a pool that stopped or is gone are dropped and freed.
TEST_F(EkmEventsTest, EventsAfterThePoolIsGoneAreDropped)
{
    bookAndStart();
    stopPool();
    // Queued for a pool whose thread ended: freed with the pool.
    ASSERT_TRUE(
        fakeModule.deliver("ekm", StatusEvent, { statusEvent("update", Linux, { { "engine_version", "1" } }) }));
    pool.reset();
    // The module still holds the booking although the pool object is destroyed, so the delivery
    // must not touch it. Status and failure events are both tried.
    ASSERT_TRUE(
        fakeModule.deliver("ekm", StatusEvent, { statusEvent("update", Linux, { { "engine_version", "2" } }) }));
    ASSERT_TRUE(fakeModule.deliver("ekm", FailureEvent, { { { "event", FailureEvent } } }));
    EXPECT_TRUE(statusManager.getEngineVersions().isEmpty());
    EXPECT_EQ(states(), (QMap<QString, qint32> { { "e1", 3 }, { "d10", 3 } }));
}

} // namespace
