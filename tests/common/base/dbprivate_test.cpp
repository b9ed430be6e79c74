/*
 * Tests the database facade base class DbPrivate against a fake dbpg module that an
 * ExtensionManager loads. A command goes from invoke() through the manager to the fake, which
 * answers with prepared rows, failures or exceptions, and the tests then check the returned
 * values, the recorded calls and the log records. The clean-up tests either call runCleanupStep()
 * by hand or let a timer do it, and watch which cut-off times reach cleanupBefore(). The fake is
 * one instance shared by all tests and so is reset around each of them. Log records are read after
 * recorder->settle() or after waiting for a given record.
 */
#include "common/base/dbprivate.h"
#include "common/base/exception.h"
#include "common/base/extensionmanager.h"
#include "fakes/fakedbpg.h"
#include "manualclock.h"
#include "runtimetestutil.h"

#include <QMutex>
#include <QMutexLocker>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

using vek::test::FakeDbpg;
using vek::test::RecordingOutput;
using Reply = FakeDbpg::Reply;

constexpr qint64 Hour = 3600000;

// A facade that records what the base hands to its hooks.
class Facade : public vek::sql::DbPrivate
{
public:
    // The schema name "scan" and version 5 given here come back in the expected log fields,
    // arguments and messages below.
    explicit Facade(const vek::Clock *clock)
        : DbPrivate("scan", 5, clock)
    {
    }

    // Answers whether more is left to delete: true asks for another batch with the same cut-off,
    // false ends the pass. The default ends it after one call.
    std::function<bool(qint64)> cleanup = [](qint64) { return false; };

    // This and the other readers return a copy made under the lock, because the hooks may append
    // from another thread while a test looks.
    QList<qint64> cutoffs() const
    {
        QMutexLocker locker(&mutex);
        return m_cutoffs;
    }
    QList<QThread *> cleanupThreads() const
    {
        QMutexLocker locker(&mutex);
        return m_cleanupThreads;
    }
    QList<QVariantMap> events() const
    {
        QMutexLocker locker(&mutex);
        return m_events;
    }
    QList<std::thread::id> eventThreads() const
    {
        QMutexLocker locker(&mutex);
        return m_eventThreads;
    }

protected:
    bool cleanupBefore(qint64 cutoff) override
    {
        {
            QMutexLocker locker(&mutex);
            m_cutoffs.append(cutoff);
            m_cleanupThreads.append(QThread::currentThread());
        }
        // Called after the lock is released. The mutex is not recursive, so a function that read
        // one of the lists from here would otherwise block itself, and a slow one would hold up
        // the readers.
        return cleanup(cutoff);
    }
    void onExtensionEvent(const QVariantMap *event) override
    {
        QMutexLocker locker(&mutex);
        // The event is copied, so the record does not depend on how long the module keeps the map
        // behind the pointer.
        m_events.append(*event);
        m_eventThreads.append(std::this_thread::get_id());
    }

private:
    mutable QMutex mutex;
    QList<qint64> m_cutoffs;
    QList<QThread *> m_cleanupThreads;
    QList<QVariantMap> m_events;
    QList<std::thread::id> m_eventThreads;
};

class DbPrivateTest : public ::testing::Test
{
protected:
    // The fake is reset before the manager sets the module up, so replies prepared by an earlier
    // test cannot reach this setup.
    void SetUp() override
    {
        recorder = RecordingOutput::install();
        fake().reset();
        manager.addModule("dbpg", FakeDbpg::libraryPath());
        manager.setup({ { "dbpg", QVariantMap { { "host", "127.0.0.1" } } } });
    }
    void TearDown() override
    {
        fake().reset();
        // The property sits on the application object and would outlast the test; setting an
        // invalid variant removes it, so later tests clean up as usual.
        qApp->setProperty(vek::sql::DbPrivate::SkipCleanupProperty, QVariant());
    }

    static FakeDbpg &fake() { return FakeDbpg::instance(); }
    qint64 nowMs() const { return clock.now().toMSecsSinceEpoch(); }

    // A facade whose schema version matches, initialised.
    std::unique_ptr<Facade> initialisedFacade()
    {
        // The stored version equals the facade's, so init() passes its check and stamps nothing.
        // It has to be set before init() asks for it.
        fake().setStoredSchemaVersion("scan", 5);
        auto facade = std::make_unique<Facade>(&clock);
        facade->init(&manager);
        return facade;
    }

    // Puts the field values of all records with this id in one list, so that a test can search
    // them for text that must not be logged.
    QStringList fieldValues(quint64 msgid) const
    {
        QStringList values;
        for (const auto &record : recorder->recordsWithId(msgid)) {
            for (const auto &param : record->params)
                values.append(param.second);
        }
        return values;
    }

    RecordingOutput *recorder = nullptr;
    vek::Extension::ExtensionManager manager;
    vek::test::ManualClock clock;
};

// Turns the outcome of init() into a text: empty for success, otherwise the message of the
// exception. Exceptions of other types are not caught and fail the test.
QString initError(Facade &facade, vek::Extension::ExtensionManager *manager)
{
    try {
        facade.init(manager);
    } catch (const vek::Exception &e) {
        return e.message();
    }
    return QString();
}

// A missing version is stamped with the facade's own, a matching one is left alone, and a
// different one makes init() throw without writing anything.
TEST_F(DbPrivateTest, InitChecksOrStampsTheSchemaVersion)
{
    struct Row
    {
        const char *name;
        std::optional<int> stored;
        QString error;
        bool stamps;
    };
    const Row rows[] = {
        { "stored version matches", 5, QString(), false },
        { "no stored version", std::nullopt, QString(), true },
        { "stored version differs", 4,
            "Schema version doesn't match expected version, expected = 5, actually = 4. Schema = scan", false },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fake().reset();
        // The id does not fit into 16 bits: 70000 − 65536 = 4464, and that is the value expected
        // as the first argument of the schema calls.
        fake().setSetupReply(0, { { "rc", 0 }, { "module", "dbpg" }, { "instance_id", 70000 } });
        // SetUp() has already set the module up once; this second setup picks up the reply
        // prepared just above.
        manager.setup({});
        if (row.stored)
            fake().setStoredSchemaVersion("scan", *row.stored);

        Facade facade(&clock);
        EXPECT_EQ(initError(facade, &manager), row.error);
        // The instance id is available even in the row where init() throws, so it is taken over
        // before the version check.
        EXPECT_EQ(facade.instanceId(), 70000 & 0xffff);

        const auto gets = fake().calls("utils.getSchemaVersion");
        ASSERT_EQ(gets.size(), 1);
        EXPECT_EQ(gets.first().arguments, (QVariantList { QVariant::fromValue<qint16>(4464), "scan" }));
        // Comparing variants converts between numeric types, so an int 4464 would pass the
        // comparison above. The type is therefore checked on its own, here and for the version.
        EXPECT_EQ(gets.first().arguments.first().metaType(), QMetaType::fromType<qint16>());
        const auto sets = fake().calls("utils.setSchemaVersion");
        if (row.stamps) {
            ASSERT_EQ(sets.size(), 1);
            EXPECT_EQ(sets.first().arguments,
                (QVariantList { QVariant::fromValue<qint16>(4464), "scan", QVariant::fromValue<quint8>(5) }));
            EXPECT_EQ(sets.first().arguments.at(2).metaType(), QMetaType::fromType<quint8>());
            EXPECT_EQ(fake().storedSchemaVersion("scan"), 5);
        } else {
            EXPECT_TRUE(sets.isEmpty());
        }
    }
}

// Uses a manager of its own, because the fixture's already holds a good setup result. The empty
// reply must make init() throw instead of going on without an instance id.
TEST_F(DbPrivateTest, InitWithoutDbpgSetupResultFails)
{
    fake().setSetupReply(0, {});
    vek::Extension::ExtensionManager bare;
    bare.addModule("dbpg", FakeDbpg::libraryPath());
    bare.setup({});
    Facade facade(&clock);
    EXPECT_EQ(initError(facade, &bare), "Invalid config result");
}

// Success leaves the error text alone and failure leaves the results alone. The "untouched" start
// values and the rc of 99 show which outputs a call has written.
TEST_F(DbPrivateTest, InvokeHandsBackRowsOrTheModulesError)
{
    struct Row
    {
        const char *name;
        Reply reply;
        bool ok;
        int rc;
        QVariant results;
        QString error;
    };
    const QVariantList rows { QVariant(QVariantList { 1, "first" }), QVariant(QVariantList { 2, "second" }) };
    Reply noRc = Reply::rows(rows);
    noRc.rc.reset();
    // A reply without results still writes to the output: the caller gets an invalid variant, not
    // the value it passed in.
    Reply noResults;
    const Row table[] = {
        { "rows", Reply::rows(rows), true, 0, rows, "untouched" },
        { "no rc counts as success", noRc, true, 0, rows, "untouched" },
        { "no results", noResults, true, 0, QVariant(), "untouched" },
        { "unique violation", Reply::failure(-307, "duplicate key value"), false, -307, "untouched",
            "duplicate key value" },
    };
    auto facade = initialisedFacade();
    for (const Row &row : table) {
        SCOPED_TRACE(row.name);
        // The handler refers to the row of this iteration and is replaced in the next one, before
        // that reference could go stale.
        fake().setHandler("scan.getRequest", [&row](const FakeDbpg::Call &) { return row.reply; });
        QVariant results = "untouched";
        QString error = "untouched";
        int rc = 99;
        EXPECT_EQ(facade->invoke("scan.getRequest", QVariantList { 7 }, &results, &error, &rc, true), row.ok);
        EXPECT_EQ(rc, row.rc);
        EXPECT_EQ(results, row.results);
        EXPECT_EQ(error, row.error);
    }
    const auto calls = fake().calls("scan.getRequest");
    ASSERT_EQ(calls.size(), 4);
    EXPECT_EQ(calls.first().arguments, QVariantList { 7 });
    EXPECT_TRUE(calls.first().lowPriority);
    // The facade must hand back what it got from the module after each call, the failed one
    // included.
    EXPECT_EQ(fake().outstandingResults(), 0);
}

TEST_F(DbPrivateTest, FailuresAreLoggedWithoutArgumentValues)
{
    auto facade = initialisedFacade();
    const QVariantList arguments { QVariant::fromValue<qint16>(1), "admin", "s3cr3t-pass" };

    fake().setFailure("setup.addUser", -1, "password authentication failed");
    QString error;
    QVariant results;
    EXPECT_FALSE(facade->invoke("setup.addUser", arguments, &results, &error));

    // The second call makes the module throw instead of answering with a failure. The caller then
    // gets false and an rc of -1, while its error text stays as it was: the reason is in the log
    // alone.
    fake().setThrow("setup.addUser", std::make_exception_ptr(vek::Exception("module lost its connection")));
    int rc = 0;
    error = "untouched";
    EXPECT_FALSE(facade->invoke("setup.addUser", arguments, &results, &error, &rc));
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(error, "untouched");
    ASSERT_TRUE(recorder->settle());

    const auto failed = recorder->find(4110);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->level, Log::Info);
    EXPECT_EQ(failed->category, "common.db");
    EXPECT_EQ(failed->message, "invoke failed");
    // The arguments are logged as their number and type names, enough to find a wrong call without
    // showing any value.
    EXPECT_EQ(failed->params,
        (Log::LogParams { { "command", "setup.addUser" }, { "arguments", "3 (short, QString, QString)" },
            { "rc", "-1" }, { "error", "password authentication failed" } }));

    const auto thrown = recorder->find(4111);
    ASSERT_NE(thrown, nullptr);
    EXPECT_EQ(thrown->level, Log::Debug);
    EXPECT_EQ(thrown->message, "Failed to invoke extension");
    EXPECT_EQ(RecordingOutput::field(*thrown, "reason"), "module lost its connection");
    EXPECT_TRUE(RecordingOutput::field(*thrown, "input").contains("setup.addUser"));

    // Searches every field of both records, so a value that slipped into some other field would be
    // found too.
    EXPECT_FALSE(fieldValues(4110).join(' ').contains("s3cr3t"));
    EXPECT_FALSE(fieldValues(4111).join(' ').contains("s3cr3t"));
    // The values are there for whoever turns the dump level on.
    const auto dumps = recorder->recordsWithId(4120);
    // One dump for each of the two failed calls, whether the module answered with an error or
    // threw.
    ASSERT_EQ(dumps.size(), 2);
    for (const auto &dump : dumps) {
        EXPECT_EQ(dump->level, Log::Dump);
        EXPECT_TRUE(RecordingOutput::field(*dump, "input").contains("s3cr3t-pass"));
    }
}

// invoke() turns just the project's own exceptions into a false return; any other, such as this
// std::runtime_error, reaches the caller.
TEST_F(DbPrivateTest, ForeignExceptionsPassThrough)
{
    auto facade = initialisedFacade();
    fake().setThrow("scan.crash", std::make_exception_ptr(std::runtime_error("bad_alloc in module")));
    QVariant results;
    QString error;
    EXPECT_THROW(facade->invoke("scan.crash", QVariantList(), &results, &error), std::runtime_error);
}

// Each command's request carries its own command, arguments and priority, whether the module keeps a copy of
// the request, of its input or of nothing, and the arguments are let go when the command returns.
TEST_F(DbPrivateTest, EachRequestCarriesItsOwnCommand)
{
    enum class Keeps { Requests, Inputs, Nothing };
    Keeps keeps = Keeps::Requests;
    QList<QVariantMap> keptInputs;
    // Sends back what it was given, so each reply shows at once whether the request held the right
    // command, arguments and priority.
    const auto echo = [&](const FakeDbpg::Call &call) {
        if (keeps == Keeps::Inputs)
            keptInputs.append(call.request.value("input").toMap());
        return Reply::rows({ call.command, call.arguments, call.lowPriority });
    };
    auto facade = initialisedFacade();
    fake().setHandler("scan.first", echo);
    fake().setHandler("scan.second", echo);
    struct Row
    {
        const char *command;
        QVariant arguments;
        bool lowPriority;
    };
    const Row rows[] = {
        { "scan.first", QVariantList { 1, "a" }, true },
        { "scan.second", QVariantList { 2 }, false },
        { "scan.first", QVariant(), false },
        { "scan.second", QVariantList { 3 }, true },
    };
    for (const Keeps mode : { Keeps::Requests, Keeps::Inputs, Keeps::Nothing }) {
        keeps = mode;
        // With recording on, the fake keeps whole requests. In the next mode just the handler
        // keeps the inputs, and in the last nothing is held on to.
        fake().setRecordCalls(mode == Keeps::Requests);
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(row.command) + ", mode " + std::to_string(int(mode)));
            QVariant results;
            QString error;
            ASSERT_TRUE(facade->invoke(row.command, row.arguments, &results, &error, nullptr, row.lowPriority));
            // The third row passes no arguments at all; its invalid variant reads as an empty
            // list.
            EXPECT_EQ(results, (QVariantList { row.command, row.arguments.toList(), row.lowPriority }));
        }
    }

    QList<FakeDbpg::Call> calls;
    // init() has made calls of its own, such as the one for the schema version, so only the scan
    // commands are picked out.
    for (const FakeDbpg::Call &call : fake().calls()) {
        if (call.command.startsWith("scan."))
            calls.append(call);
    }
    // The table ran three times, 12 commands in all, of which the first mode kept four requests
    // and the second four inputs. They are compared after all the later commands, so a request
    // altered in place for a later command would show here.
    ASSERT_EQ(calls.size(), std::size(rows));
    ASSERT_EQ(keptInputs.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].command);
        const QVariantMap input { { "command", rows[i].command }, { "arguments", rows[i].arguments },
            { "low_priority", rows[i].lowPriority } };
        EXPECT_EQ(calls.at(qsizetype(i)).request,
            (QVariantMap { { "module", "dbpg" }, { "mid", 1010 }, { "input", input } }));
        EXPECT_EQ(keptInputs.at(qsizetype(i)), input);
    }

    fake().setRows("scan.third", {});
    // The shared pointer acts as a counter: if the facade still held the arguments after the
    // command, the use count would be 2. Recording is still off from the last mode, so the fake
    // keeps no copy either.
    const auto token = std::make_shared<int>(7);
    QVariant results;
    QString error;
    ASSERT_TRUE(facade->invoke("scan.third", QVariantList { QVariant::fromValue(token) }, &results, &error));
    EXPECT_EQ(token.use_count(), 1);
}

// A command that a module's call runs on the same thread does not disturb the request under way.
TEST_F(DbPrivateTest, CommandRunFromWithinAModulesCall)
{
    auto facade = initialisedFacade();
    fake().setRecordCalls(false);
    fake().setRows("scan.inner", { QVariant(QVariantList { "inner row" }) });
    QVariant innerResults;
    fake().setHandler("scan.outer", [&](const FakeDbpg::Call &) {
        QString innerError;
        // Runs while the outer invoke() is still waiting for its reply, so a request object shared
        // per thread would be overwritten at this point.
        facade->invoke("scan.inner", QVariantList { "inner" }, &innerResults, &innerError);
        return Reply::failure(-1, "outer failed");
    });

    QVariant results;
    QString error;
    EXPECT_FALSE(facade->invoke("scan.outer", QVariantList { 1, 2 }, &results, &error));
    EXPECT_EQ(error, "outer failed");
    EXPECT_EQ(innerResults, (QVariantList { QVariant(QVariantList { "inner row" }) }));
    ASSERT_TRUE(recorder->settle());
    const auto failed = recorder->find(4110);
    ASSERT_NE(failed, nullptr);
    // The record is written after the inner command has finished and must still name the outer
    // command and its two integers, not the inner one's single text.
    EXPECT_EQ(RecordingOutput::field(*failed, "command"), "scan.outer");
    EXPECT_EQ(RecordingOutput::field(*failed, "arguments"), "2 (int, int)");
    const auto dump = recorder->find(4120);
    ASSERT_NE(dump, nullptr);
    EXPECT_TRUE(RecordingOutput::field(*dump, "input").contains("scan.outer"));
}

TEST_F(DbPrivateTest, ErrorNameTurnsCodesIntoValidationNames)
{
    struct Row
    {
        const char *name;
        int rc;
        QString error;
        QString expected;
    };
    // The unique violation is told by its code, whatever the text says. Otherwise the text
    // decides: with text it is INTERNAL, without it NOTEXISTS, even if the code reports a failure.
    const Row rows[] = {
        { "unique violation", -307, "duplicate key", "UNIQUE" },
        { "other failure with text", -1, "connection lost", "INTERNAL" },
        { "other failure without text", -1, "", "NOTEXISTS" },
        { "nothing found", 0, "", "NOTEXISTS" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QString error = row.error;
        // The text is input and output at once: the name replaces the message, so a caller that
        // needs the message has to copy it first.
        vek::sql::DbPrivate::errorName(row.rc, error);
        EXPECT_EQ(error, row.expected);
    }
}

// schemaVersion() gives -1 both when the call fails and when there is no row; only the log tells
// them apart, with 4112 for the failure and 4113 for the missing version. A failed
// setSchemaVersion() neither throws nor returns anything, so the log is its sole sign.
TEST_F(DbPrivateTest, SchemaVersionFailuresAreLogged)
{
    auto facade = initialisedFacade();

    fake().setFailure("utils.getSchemaVersion", -1, "relation does not exist");
    EXPECT_EQ(facade->schemaVersion("audit"), -1);
    fake().setRows("utils.getSchemaVersion", {});
    EXPECT_EQ(facade->schemaVersion("audit"), -1);
    fake().setRows("utils.getSchemaVersion", { QVariant(QVariantList { 12 }) });
    EXPECT_EQ(facade->schemaVersion("audit"), 12);

    fake().setFailure("utils.setSchemaVersion", -1, "read-only transaction");
    facade->setSchemaVersion(3, "audit");
    EXPECT_EQ(fake().calls("utils.setSchemaVersion").last().arguments.at(1), "audit");
    ASSERT_TRUE(recorder->settle());

    const auto getFailed = recorder->find(4112);
    ASSERT_NE(getFailed, nullptr);
    EXPECT_EQ(getFailed->params, (Log::LogParams { { "error", "relation does not exist" } }));
    const auto notFound = recorder->find(4113);
    ASSERT_NE(notFound, nullptr);
    EXPECT_EQ(RecordingOutput::field(*notFound, "schema"), "audit");
    const auto setFailed = recorder->find(4114);
    ASSERT_NE(setFailed, nullptr);
    EXPECT_EQ(setFailed->level, Log::Error);
    EXPECT_EQ(setFailed->params, (Log::LogParams { { "schema", "scan" }, { "error", "read-only transaction" } }));
}

TEST_F(DbPrivateTest, SubscribedNotificationsArriveFromTheModulesThread)
{
    auto facade = initialisedFacade();
    EXPECT_TRUE(facade->subscribe("on_config_changed"));
    EXPECT_EQ(fake().bookedEvents(), QStringList { "on_config_changed" });

    fake().notify("on_config_changed", "{\"serial\":3}");
    // Nobody subscribed to this event, so it must be missing from the list checked below.
    fake().notify("on_param_changed");
    ASSERT_TRUE(fake().waitForDeliveries());

    EXPECT_EQ(facade->events(),
        QList<QVariantMap> { QVariantMap({ { "event", "on_config_changed" }, { "payload", "{\"serial\":3}" } }) });
    // The hook runs on the thread that delivers the notification and not on the subscriber's, so
    // an override has to protect whatever it shares with other threads.
    EXPECT_EQ(facade->eventThreads(), QList<std::thread::id> { fake().notifierThread() });
}

TEST_F(DbPrivateTest, SubscribeIsFalseOnlyWhenTheBookingThrows)
{
    auto facade = initialisedFacade();
    // A booking that the module answers with an error still counts as subscribed; false is kept
    // for a call that throws.
    fake().setBookReply(Reply::failure(-1, "no listener"));
    EXPECT_TRUE(facade->subscribe("on_config_changed"));

    vek::Extension::ExtensionManager withoutDbpg;
    // This manager has no module, so init() throws, yet the facade can still be used afterwards:
    // subscribe() fails with the manager's message, logs it and returns false.
    Facade orphan(&clock);
    EXPECT_FALSE(initError(orphan, &withoutDbpg).isEmpty());
    EXPECT_FALSE(orphan.subscribe("on_config_changed"));
    ASSERT_TRUE(recorder->settle());
    const auto record = recorder->find(4453);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->level, Log::Info);
    EXPECT_EQ(RecordingOutput::field(*record, "reason"), "Extension 'dbpg' not found");
    EXPECT_TRUE(RecordingOutput::field(*record, "input").contains("on_config_changed"));
}

// The clean-up state machine, stepped by hand.
TEST_F(DbPrivateTest, CleanupPassRunsUntilCleanupBeforeIsDone)
{
    Facade facade(&clock);
    int batches = 0;
    // Gives true, true, false, so the pass takes three batches. The fourth step below finds
    // nothing to do.
    facade.cleanup = [&batches](qint64) { return ++batches < 3; };
    facade.requestCleanup(Hour);
    // The manual clock stands still between the request and this line, so both arrive at the same
    // time. All batches of a pass share this one cut-off.
    const qint64 cutoff = nowMs() - Hour;
    for (int i = 0; i < 4; ++i)
        facade.runCleanupStep();

    EXPECT_EQ(facade.cutoffs(), (QList<qint64> { cutoff, cutoff, cutoff }));
    ASSERT_TRUE(recorder->settle());
    EXPECT_EQ(recorder->recordsWithId(4118).size(), 3);
    const auto done = recorder->recordsWithId(4119);
    ASSERT_EQ(done.size(), 1);
    EXPECT_EQ(done.first()->params, (Log::LogParams { { "schema", "scan" }, { "point", QString::number(cutoff) } }));
}

TEST_F(DbPrivateTest, NewerRequestDuringAPassMovesTheCutOff)
{
    Facade facade(&clock);
    const qint64 first = nowMs() - Hour;
    const qint64 second = first + 60000;
    // The first batch moves the clock on by a minute and asks again, so the new cut-off is first +
    // 60000, the value of second. The batch itself reports that nothing is left.
    facade.cleanup = [&](qint64 cutoff) {
        if (cutoff == first) {
            clock.advanceMs(60000);
            facade.requestCleanup(Hour);
        }
        return false;
    };
    facade.requestCleanup(Hour);
    for (int i = 0; i < 3; ++i)
        facade.runCleanupStep();

    // Although the first batch was the last for its cut-off, the pass goes on with the newer one,
    // and the third step is idle. One completion record is written, with the second cut-off.
    EXPECT_EQ(facade.cutoffs(), (QList<qint64> { first, second }));
    ASSERT_TRUE(recorder->settle());
    const auto done = recorder->recordsWithId(4119);
    ASSERT_EQ(done.size(), 1);
    EXPECT_EQ(RecordingOutput::field(*done.first(), "point"), QString::number(second));
}

TEST_F(DbPrivateTest, RetentionOffStopsTheCleanupUntilALaterRequest)
{
    struct Row
    {
        const char *name;
        qint64 retention;
    };
    // Retention is off when it is negative or when the cut-off is not after the epoch: now − now
    // gives 0, and an hour more gives a negative time.
    const Row rows[] = {
        { "negative", -1 },
        { "reaching back to the epoch", nowMs() },
        { "reaching before the epoch", nowMs() + Hour },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        recorder->clear();
        Facade facade(&clock);
        facade.requestCleanup(Hour);
        // Also cancels the request made just before it, which has not run a step yet; the step
        // that follows deletes nothing.
        facade.requestCleanup(row.retention);
        facade.runCleanupStep();
        EXPECT_TRUE(facade.cutoffs().isEmpty());
        ASSERT_TRUE(recorder->settle());
        const auto off = recorder->find(4116);
        ASSERT_NE(off, nullptr);
        EXPECT_EQ(off->params, (Log::LogParams { { "schema", "scan" } }));

        // Switching off is not final: a later request with a valid retention starts a pass with
        // its own cut-off, here one second ago.
        facade.requestCleanup(1000);
        facade.runCleanupStep();
        EXPECT_EQ(facade.cutoffs(), QList<qint64> { nowMs() - 1000 });
    }
}

TEST_F(DbPrivateTest, SkipFlagEndsThePassWithoutDeleting)
{
    qApp->setProperty(vek::sql::DbPrivate::SkipCleanupProperty, true);
    Facade facade(&clock);
    facade.requestCleanup(Hour);
    facade.runCleanupStep();
    // The second step shows that the pass is really over: the completion record is still written
    // just once, and there is no record of a batch.
    facade.runCleanupStep();
    EXPECT_TRUE(facade.cutoffs().isEmpty());
    ASSERT_TRUE(recorder->settle());
    EXPECT_EQ(recorder->recordsWithId(4119).size(), 1);
    EXPECT_FALSE(recorder->contains(4118));
}

// The timer runs the steps on the application's thread, also when started from a thread without an event
// loop, and keeps calling a facade that has more to delete on every tick.
class CleanupTimerTest : public DbPrivateTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(CleanupTimerTest, TicksRunTheStepsOnTheApplicationThread)
{
    const bool fromOtherThread = GetParam();
    Facade facade(&clock);
    std::atomic<int> batches { 0 };
    // Gives true three times and then false, so four ticks have to come before the pass is done; a
    // timer that fired once would leave the test waiting.
    facade.cleanup = [&batches](qint64) { return ++batches < 4; };
    const qint64 cutoff = nowMs() - Hour;

    auto start = [&] {
        const bool started = facade.startCleanupTimer(1);
        facade.requestCleanup(Hour);
        return started;
    };
    bool started = false;
    if (fromOtherThread) {
        // This thread runs no event loop and is gone before the wait begins, so a timer that
        // belonged to it would not fire.
        std::thread starter([&] { started = start(); });
        starter.join();
    } else {
        started = start();
    }
    ASSERT_TRUE(started);

    ASSERT_TRUE(vek::test::waitUntil([&] { return recorder->contains(4119); }));
    EXPECT_EQ(facade.cutoffs(), (QList<qint64> { cutoff, cutoff, cutoff, cutoff }));
    // The lambda that starts the timer may have run elsewhere, but each batch must have run on the
    // application's thread.
    for (QThread *thread : facade.cleanupThreads())
        EXPECT_EQ(thread, qApp->thread());
    const auto tick = recorder->find(4117);
    ASSERT_NE(tick, nullptr);
    EXPECT_EQ(tick->params, (Log::LogParams { { "Schema", "scan" } }));
}

// A facade whose clean-up step is slow and uses the facade's own members; like every facade that overrides
// cleanupBefore(), it stops the clean-up first when it is destroyed.
class SlowFacade : public vek::sql::DbPrivate
{
public:
    SlowFacade(const vek::Clock *clock, QStringList *order)
        : DbPrivate("scan", 5, clock)
        , m_order(order)
    {
    }
    ~SlowFacade() override
    {
        // Has to come before anything else is destroyed. By the time the base destructor runs,
        // m_name and the override of cleanupBefore() are gone, and a step still under way would
        // use them.
        stopCleanup();
        note("facade destroyed");
    }

    std::atomic<bool> stepStarted { false };

protected:
    bool cleanupBefore(qint64) override
    {
        // Set before the pause, to tell the deleting thread that a step is now under way.
        stepStarted = true;
        // Keeps the step running long enough for the other thread to enter the destructor.
        // Afterwards the step reads m_name, which would be gone if the destructor had not waited.
        QThread::msleep(300);
        note("step of the " + m_name + " ended");
        return false;
    }

private:
    void note(const QString &text)
    {
        QMutexLocker locker(&m_orderMutex);
        m_order->append(text);
    }

    QString m_name = "slow facade";
    QStringList *m_order;
    // Static, so that the lock does not go away with the facade that is being destroyed; the list
    // behind m_order belongs to the test.
    static inline QMutex m_orderMutex;
};

TEST_F(DbPrivateTest, DeletingAFacadeWaitsForItsRunningCleanupStep)
{
    QStringList order;
    auto *facade = new SlowFacade(&clock, &order);
    ASSERT_TRUE(facade->startCleanupTimer(1));
    facade->requestCleanup(Hour);

    std::atomic<bool> deleted { false };
    std::thread deleter([&] {
        // Puts the deletion in the middle of a running step. After ten seconds without a step it
        // deletes anyway, so the test cannot hang here.
        QDeadlineTimer deadline(10000);
        while (!facade->stepStarted && !deadline.hasExpired())
            QThread::msleep(1);
        delete facade;
        deleted = true;
    });
    // The steps run here, on the application thread, while the other thread deletes the facade.
    const bool done = vek::test::waitUntil([&] { return deleted.load(); }, 10000);
    // Joined before the ASSERT, because leaving the test with a joinable thread would terminate
    // the process.
    deleter.join();
    ASSERT_TRUE(done);
    // This order shows that the step ended, with its members intact, before the destructor went on
    // past stopCleanup().
    EXPECT_EQ(order, (QStringList { "step of the slow facade ended", "facade destroyed" }));
}

// Runs the timer test twice, with false for a start on the application's thread and true for one
// from another thread, and puts that in the test's name.
INSTANTIATE_TEST_SUITE_P(StartedFrom, CleanupTimerTest, ::testing::Bool(),
    [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "OtherThread" : "ApplicationThread"; });

} // namespace
