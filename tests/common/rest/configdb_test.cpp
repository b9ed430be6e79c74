/*
 * Exercises the configuration store: validation, storing, change logging, auditing and
 * notification of listeners, over a fake settings table. A write first asks the validator of its
 * path, then updates the table, and only after success are listeners told; the tests follow it by
 * looking at the table, the recorded log, the audit records and the listener calls. Most cases are
 * table rows, with fresh contents for each. The last tests run the store with a real audit log on
 * its own thread and with eight threads at once.
 */
#include "common/audit/auditlog.h"
#include "common/base/commonfunctions.h"
#include "common/base/exception.h"
#include "common/base/serviceregistry.h"
#include "common/rest/configdb.h"
#include "settingsfixture.h"
#include "waituntil.h"

#include <QThread>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace {

using vek::audit::AuditLog;
using vek::rest::ConfigDb;
using vek::test::FakeAuditTable;
using vek::test::FakeSettingsTable;
using vek::test::waitUntil;
using Answer = FakeSettingsTable::Answer;
using vek::test::Scanners;
using vek::test::sha256;
using vek::test::UserPath;

const QString EmailPath = QStringLiteral("/admin/config/email");
// Passed in as the error text to show whether the store wrote to it at all; a successful write
// replaces it with an empty text.
const QString Untouched = QStringLiteral("untouched");

struct ListenerCall
{
    QString listener;
    QString key;
    QVariantMap value;
};

// Appends to a list owned by the test. Several listeners can share one list, which then also shows
// the order in which they were called.
class RecordingListener : public ConfigDb::Listener
{
public:
    RecordingListener(const QString &name, const QStringList &keys, QList<ListenerCall> *calls)
        : m_name(name)
        , m_keys(keys)
        , m_calls(calls)
    {
    }
    void onConfig(const QString &key, const QVariantMap &value) override { m_calls->append({ m_name, key, value }); }
    QStringList keys() const override { return m_keys; }

private:
    QString m_name;
    QStringList m_keys;
    QList<ListenerCall> *m_calls;
};

// Hands the decision to a function given by the test. The optional flag is set on destruction and
// makes the ownership of validators visible; it has to outlive the validator.
class TestValidator : public ConfigDb::Validator
{
public:
    using Check = std::function<QString(const QVariantMap &)>;
    explicit TestValidator(Check check, bool *destroyed = nullptr)
        : m_check(std::move(check))
        , m_destroyed(destroyed)
    {
    }
    ~TestValidator() override
    {
        if (m_destroyed)
            *m_destroyed = true;
    }
    QString validate(const QVariantMap &value) override { return m_check(value); }

private:
    Check m_check;
    bool *m_destroyed;
};

// The caller passes the result to registerValidator, which takes ownership.
TestValidator *acceptAll()
{
    return new TestValidator([](const QVariantMap &) { return QString(); });
}

class ConfigDbTest : public vek::test::StoreFixture
{
};

// Calls nothing itself: it looks at what the fixture's set-up has left behind.
TEST_F(ConfigDbTest, StorageInitialisesTheSettingsDatabase)
{
    EXPECT_EQ(storage.extensions, &manager);
    EXPECT_EQ(fake().storedSchemaVersion("setup"), 68);
    EXPECT_EQ(store->auditLog(), audit.get());
}

// Which validator a row registers for its path. None registers nothing, which makes the store
// refuse the write; Refuse returns an error text, and Throw raises a RestException.
enum class Check {
    None,
    Accept,
    Refuse,
    Throw,
};

struct WriteRow
{
    const char *name;
    QString path;
    QString stored; // the shared text before the write; null: none
    Check validator;
    QVariantMap value;
    QString user;
    Answer update; // the answer of the update command
    // Not looked at for rows whose validator throws, as there is no return value then.
    bool result;
    QString error; // the caller passes "untouched"
    QString storedAfter; // what a fresh read finds afterwards
    QString audit; // the one settings record; empty: none
    // A list has no plain text form here, so both sides stay empty: a change of "roles" from ["a"]
    // to ["a","b"] appears as "roles||", while the audit record holds the full values.
    QStringList changed; // the "Value changed" lines as parameter|old|new, in order
    QList<quint64> logIds; // which of 1304, 490, 491, 4104 and 4105 were logged
    bool notified;
};

// Rules the rows pin down: a path without a validator refuses the write. Writing the same object
// again, or writing with an empty user, still stores and notifies, but leaves no audit record and
// no change lines. A key missing from the new object counts as removed, with null as its new value
// in the audit. Secrets are masked only after the comparison, so a changed password is listed as
// *** on both sides.
QList<WriteRow> writeRows()
{
    // The whole scanner list after a write, with the alpha item fixed. The placeholders are the
    // hash, command, id and name of the second item.
    const QString scannerList = QStringLiteral(R"({"external_scanners":[)"
                                               R"({"cmd_hash":"h1","command":"/opt/alpha","id":"1","name":"alpha"},)"
                                               R"({"cmd_hash":"%1","command":"%2","id":"%3","name":"%4"}]})");
    const QString failed = QStringLiteral("Failed to store configuration");
    // In the scanner rows the caller sends one item, not the list. Id "2" replaces beta, and an
    // item without an id is added as "3". The caller gives no cmd_hash; the stored one is the
    // SHA-256 of the new command. In the last rows an update that reports failure logs 4104, and
    // one that changes no row logs 4105. A path that was never seeded ends the same way as the
    // latter, because a write updates an existing row and does not create one.
    return {
        { "no validator", "/admin/config/unchecked", R"({"a":1})", Check::None, { { "a", 2 } }, "admin", Answer::Normal,
            false, Untouched, R"({"a":1})", "", {}, { 490, 491 }, false },
        { "validator error", UserPath, R"({"lockout_attempts":3})", Check::Refuse, { { "x", 1 } }, "admin",
            Answer::Normal, false, "Missing key: lockout_attempts", R"({"lockout_attempts":3})", "", {},
            { 1304, 490, 491 }, false },
        { "refused secrets stay out of the dump", EmailPath, R"({"password":"topsecret0"})", Check::Refuse,
            { { "password", "topsecret1" }, { "x", 1 } }, "admin", Answer::Normal, false,
            "Missing key: lockout_attempts", R"({"password":"topsecret0"})", "", {}, { 1304, 490, 491 }, false },
        { "accepted", UserPath, R"({"lockout_attempts":3,"roles":["a"],"timeout":10})", Check::Accept,
            { { "lockout_attempts", 5 }, { "new", true }, { "roles", QVariantList { "a", "b" } }, { "timeout", 10 } },
            "admin", Answer::Normal, true, "", R"({"lockout_attempts":5,"new":true,"roles":["a","b"],"timeout":10})",
            R"([["/admin/config/user lockout_attempts",3,5],["/admin/config/user new",null,true],)"
            R"(["/admin/config/user roles",["a"],["a","b"]]])",
            { "lockout_attempts|3|5", "new||true", "roles||" }, {}, true },
        { "the same object again", UserPath, R"({"a":1})", Check::Accept, { { "a", 1 } }, "admin", Answer::Normal, true,
            "", R"({"a":1})", "", {}, {}, true },
        { "empty user", UserPath, R"({"a":1})", Check::Accept, { { "a", 2 } }, "", Answer::Normal, true, "",
            R"({"a":2})", "", {}, {}, true },
        { "empty object", UserPath, R"({"a":1,"b":"x"})", Check::Accept, {}, "admin", Answer::Normal, true, "", "{}",
            R"([["/admin/config/user a",1,null],["/admin/config/user b","x",null]])", { "a|1|", "b|x|" }, {}, true },
        { "external item against its own stored item", Scanners, QString(), Check::Accept,
            { { "id", "2" }, { "name", "beta" }, { "command", "/opt/beta2" } }, "admin", Answer::Normal, true, "",
            scannerList.arg(sha256("/opt/beta2"), "/opt/beta2", "2", "beta"),
            R"([["/admin/config/external/scanners command","/opt/beta","/opt/beta2"]])",
            { "command|/opt/beta|/opt/beta2" }, {}, true },
        { "new external item against the whole object", Scanners, QString(), Check::Accept,
            { { "name", "gamma" }, { "command", "/opt/gamma" } }, "admin", Answer::Normal, true, "",
            scannerList.arg("h2", "/opt/beta", "2", "beta")
                .replace("]}",
                    QStringLiteral(R"(,{"cmd_hash":"%1","command":"/opt/gamma","id":"3","name":"gamma"}]})")
                        .arg(sha256("/opt/gamma"))),
            R"([["/admin/config/external/scanners command",null,"/opt/gamma"],)"
            R"(["/admin/config/external/scanners name",null,"gamma"]])",
            { "command||/opt/gamma", "name||gamma" }, {}, true },
        { "validator exception", UserPath, R"({"a":1})", Check::Throw, { { "a", 2 } }, "admin", Answer::Normal, false,
            Untouched, R"({"a":1})", "", {}, {}, false },
        { "secrets masked in log and audit", EmailPath, R"({"password":"topsecret0","server":"a"})", Check::Accept,
            { { "certs", QVariantList { QVariantMap { { "name", "c" }, { "secret_key", "topsecret2" } } } },
                { "password", "topsecret1" }, { "server", "b" } },
            "admin", Answer::Normal, true, "",
            R"({"certs":[{"name":"c","secret_key":"topsecret2"}],"password":"topsecret1","server":"b"})",
            R"([["/admin/config/email certs",null,[{"name":"c","secret_key":"***"}]],)"
            R"(["/admin/config/email password","***","***"],["/admin/config/email server","a","b"]])",
            { "certs||", "password|***|***", "server|a|b" }, {}, true },
        { "store fails", EmailPath, R"({"password":"topsecret0"})", Check::Accept, { { "password", "topsecret1" } },
            "admin", Answer::Failure, false, failed, R"({"password":"topsecret0"})", "", {}, { 4104 }, false },
        { "store changes no row", UserPath, R"({"a":1})", Check::Accept, { { "a", 2 } }, "admin", Answer::ZeroRows,
            false, failed, R"({"a":1})", "", {}, { 4105 }, false },
        { "path never seeded", UserPath, QString(), Check::Accept, { { "a", 2 } }, "admin", Answer::Normal, false,
            failed, QString(), "", {}, { 4105 }, false },
    };
}

// Each write from a fresh table: what it answers, stores, logs, audits and announces.
TEST_F(ConfigDbTest, Writes)
{
    for (const WriteRow &row : writeRows()) {
        SCOPED_TRACE(row.name);
        freshTable(row.path, row.stored);
        table.addItem(Scanners, "alpha", "/opt/alpha", "h1");
        table.addItem(Scanners, "beta", "/opt/beta", "h2");
        table.setAnswer("setup.updateSharedParameter", row.update);
        // A new store for each row, without the validators of the previous one. The old store also
        // still points to listeners that went out of scope with the previous iteration.
        store = std::make_unique<ConfigDb>(&storage, audit.get());
        switch (row.validator) {
        case Check::None:
            break;
        case Check::Accept:
            store->registerValidator(row.path, acceptAll());
            break;
        case Check::Refuse:
            store->registerValidator(row.path,
                new TestValidator([](const QVariantMap &) { return QStringLiteral("Missing key: lockout_attempts"); }));
            break;
        case Check::Throw:
            // The return type is spelled out because a body that only throws would be deduced as
            // void, which does not fit Check.
            store->registerValidator(row.path,
                new TestValidator([](const QVariantMap &) -> QString { throw vek::RestException(400, "bad value"); }));
            break;
        }
        QList<ListenerCall> calls;
        RecordingListener first("first", { row.path }, &calls);
        RecordingListener second("second", { row.path }, &calls);
        store->addListener(&first);
        store->addListener(&second);
        // Added twice on purpose: the store does not drop duplicates, so this listener is called
        // twice for a write.
        store->addListener(&second);
        // Adding a listener delivers the current value at once. Those calls, and the log records
        // so far, are cleared so that only the write is measured.
        calls.clear();
        // The audit table is not emptied between rows, so the records of this write are those
        // after the present count.
        const int auditRecords = auditTable.records().size();
        recorder->clear();

        QString error = Untouched;
        if (row.validator == Check::Throw)
            EXPECT_THROW(store->setConfiguration(row.path, row.value, row.user, &error), vek::RestException);
        else
            EXPECT_EQ(store->setConfiguration(row.path, row.value, row.user, &error), row.result);
        EXPECT_EQ(error, row.error);

        // Drops the cached value, so the comparison below sees what the table holds and not what
        // the store remembers.
        database->invalidate(row.path);
        EXPECT_EQ(database->fetchParameter(row.path), row.storedAfter);
        const QStringList audited = settingsAudit().mid(auditRecords);
        EXPECT_EQ(audited, row.audit.isEmpty() ? QStringList() : QStringList { row.audit });

        QStringList changed;
        for (const QString &fields : loggedFields(1120)) {
            const QStringList parts = fields.split('|');
            // The fields are key, parameter, old, new and user. The parts are used by index below,
            // so a different count has to end the test here.
            ASSERT_EQ(parts.size(), 5) << fields.toStdString();
            EXPECT_EQ(parts[0], "key=" + row.path);
            EXPECT_EQ(parts[4], "user=" + row.user);
            // Cuts off the field names: 10 characters for "parameter=", 4 each for "old=" and
            // "new=". For example "parameter=timeout", "old=1" and "new=2" become "timeout|1|2".
            changed.append(QStringList { parts[1].mid(10), parts[2].mid(4), parts[3].mid(4) }.join('|'));
        }
        EXPECT_EQ(changed, row.changed);
        QList<quint64> ids;
        // The ids are collected in this order, whatever the order of logging, and once each, so
        // the rows must list them in the same order.
        for (quint64 id : { 1304, 490, 491, 4104, 4105 }) {
            if (!logged(id).isEmpty())
                ids.append(id);
        }
        EXPECT_EQ(ids, row.logIds);
        EXPECT_EQ(logged(4120).isEmpty(), row.update != Answer::Failure) << "a failed store is dumped, masked";
        // Looks through the fields of every record, not just the change lines. The secret test
        // values share the prefix "topsecret", so old and new ones are both caught.
        for (const auto &record : recorder->records()) {
            for (const auto &field : record->params)
                EXPECT_FALSE(field.second.contains("topsecret")) << record->msgid << " " << field.second.toStdString();
        }
        for (const QString &details : audited)
            EXPECT_FALSE(details.contains("topsecret"));

        QStringList order;
        for (const ListenerCall &call : calls) {
            order.append(call.listener);
            EXPECT_EQ(call.key, row.path);
            // Listeners get the complete stored object. For a scanner write that is the whole
            // list, although the caller sent a single item.
            EXPECT_EQ(call.value, vek::jsonToVariantMap(row.storedAfter));
        }
        // The listener added last is called first, and the one added twice appears twice.
        const QStringList expectedOrder { "second", "second", "first" };
        EXPECT_EQ(order, row.notified ? expectedOrder : QStringList());
    }
}

TEST_F(ConfigDbTest, RefusalIsLoggedWithItsFields)
{
    // The path needs no stored value: the refusal comes before the table is updated.
    store->registerValidator(UserPath, new TestValidator([](const QVariantMap &) { return "Invalid value: x"; }));
    QString error;
    EXPECT_FALSE(store->setConfiguration(UserPath, { { "x", -1 } }, "admin", &error));
    EXPECT_EQ(loggedFields(1304), QStringList { "config=/admin/config/user|key=Invalid value: x" });
    EXPECT_EQ(logged(1304)[0]->category, QStringLiteral("common.db"));
    EXPECT_EQ(loggedFields(490), QStringList { "configKey=/admin/config/user" });
    const auto dump = logged(491);
    ASSERT_EQ(dump.size(), 1);
    EXPECT_EQ(dump[0]->level, Log::Dump);
    EXPECT_EQ(dump[0]->message, QStringLiteral("Received configuration"));
    EXPECT_TRUE(vek::test::RecordingOutput::field(*dump[0], "data").contains("\"x\""));
}

// Only the first key has a stored value. A key that begins with "on_" in this list stands for an
// event: it is delivered with an empty value and without a read. The last key is delivered empty
// too, but only after the table has been asked, which makes two reads for three calls.
TEST_F(ConfigDbTest, RegistrationDeliversEachKeyAtOnce)
{
    table.setShared("/admin/config/a", R"({"x":1})");
    QList<ListenerCall> calls;
    RecordingListener listener(
        "l", { "/admin/config/a", "on_external_scanner_updated_in_cache", "/admin/config/b" }, &calls);
    store->addListener(&listener);

    ASSERT_EQ(calls.size(), 3);
    EXPECT_EQ(calls[0].key, QStringLiteral("/admin/config/a"));
    EXPECT_EQ(calls[0].value, (QVariantMap { { "x", 1 } }));
    EXPECT_EQ(calls[1].key, QStringLiteral("on_external_scanner_updated_in_cache"));
    EXPECT_TRUE(calls[1].value.isEmpty());
    EXPECT_EQ(calls[2].key, QStringLiteral("/admin/config/b"));
    EXPECT_TRUE(calls[2].value.isEmpty());
    QStringList read;
    for (const auto &call : fake().calls())
        read.append(call.command + " " + call.arguments.value(0).toString());
    EXPECT_EQ(read.filter("on_external").size(), 0) << "an event-only key is never read";
    EXPECT_EQ(fake().calls("setup.fetchSharedParameter").size(), 2);
}

TEST_F(ConfigDbTest, SecondValidatorDestroysTheFirst)
{
    bool firstDestroyed = false;
    bool secondDestroyed = false;
    // Without a stored row the accepted write below would fail, since writes only update.
    table.setShared(UserPath, "{}");
    store->registerValidator(UserPath, new TestValidator([](const QVariantMap &) { return "first"; }, &firstDestroyed));
    store->registerValidator(UserPath, new TestValidator([](const QVariantMap &) { return ""; }, &secondDestroyed));
    EXPECT_TRUE(firstDestroyed);
    EXPECT_FALSE(secondDestroyed);
    QString error;
    // The first validator answers "first", which would be a refusal; the write succeeds only if
    // the second one has taken its place.
    EXPECT_TRUE(store->setConfiguration(UserPath, { { "a", 1 } }, "admin", &error));
    store.reset();
    EXPECT_TRUE(secondDestroyed) << "the store owns its validators";
}

// QVariant would convert both the text "true" and the number 1 to true. The check goes by the
// stored type, and a missing key counts as not boolean.
TEST_F(ConfigDbTest, IsBoolTakesOnlyBooleans)
{
    TestValidator validator([](const QVariantMap &) { return QString(); });
    const QVariantMap map { { "yes", true }, { "text", "true" }, { "number", 1 } };
    EXPECT_TRUE(validator.isBool(map, "yes"));
    EXPECT_FALSE(validator.isBool(map, "text"));
    EXPECT_FALSE(validator.isBool(map, "number"));
    EXPECT_FALSE(validator.isBool(map, "missing"));
}

// An empty text counts as nothing stored. A failed read does not: taking it for a missing value
// would overwrite settings that are still there. The first-start page is the exception to keeping
// what is stored: without version 2 it is set to unfinished and version 2, and its other keys,
// such as "step", survive.
TEST_F(ConfigDbTest, DefaultsAreStoredOnlyWhereNothingIsStored)
{
    const QString page = QStringLiteral("/admin/firststartpage");
    struct Row
    {
        const char *name;
        QString path;
        QString stored; // null: nothing stored
        Answer fetch;
        QString storedAfter;
    } rows[] = {
        { "nothing stored", UserPath, QString(), Answer::Normal, R"({"default":1})" },
        { "empty text stored", UserPath, "", Answer::Normal, R"({"default":1})" },
        { "value stored", UserPath, R"({"mine":2})", Answer::Normal, R"({"mine":2})" },
        { "read fails", UserPath, R"({"mine":2})", Answer::Failure, R"({"mine":2})" },
        { "first-start page without version", page, R"({"finished":true})", Answer::Normal,
            R"({"finished":false,"version":2})" },
        { "first-start page version 1", page, R"({"finished":true,"version":1,"step":4})", Answer::Normal,
            R"({"finished":false,"step":4,"version":2})" },
        { "first-start page version 2", page, R"({"finished":true,"version":2})", Answer::Normal,
            R"({"finished":true,"version":2})" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        freshTable(row.path, row.stored);
        // Set after the table is filled, so a failing read meets a value that really exists and
        // could be lost.
        table.setAnswer("setup.fetchSharedParameter", row.fetch);
        store->addDefaultConfiguration(row.path, R"({"default":1})");
        EXPECT_EQ(table.shared(row.path), row.storedAfter);
    }
}

// The real audit log on a thread with an event loop, registered with the store as the core does.
TEST_F(ConfigDbTest, AuditLogAsListenerSetsTheRetention)
{
    constexpr qint64 Hour = 3600000;
    // The cut-off times below are compared exactly with this value, so the clock given to the
    // audit log must not move on during the test.
    const qint64 now = nowMs();
    const auto addRecords = [this](int count, qint64 time) {
        for (int i = 0; i < count; ++i)
            auditTable.add({ 1, "config", "settings", "update", "[]", time, 0, "u" });
    };
    // Three age groups around the two limits used: 30 days is beyond 672 hours (28 days), 2 days
    // lies between 24 and 672 hours, and 12 hours is within both.
    addRecords(3, now - 30 * 24 * Hour);
    addRecords(250, now - 2 * 24 * Hour);
    addRecords(5, now - 12 * Hour);
    table.setShared("/admin/config/auditlog", R"({"cleanuprange":672})");
    store->registerValidator("/admin/config/auditlog", acceptAll());

    AuditLog active(false, &clock);
    active.init(&manager); // its clean-up steps tick on this thread, every 500 ms
    QThread thread;
    active.moveToThread(&thread);
    thread.start();
    const auto clearCalls = [] { return fake().calls("audit.clear"); };
    // Record 4063 is logged once per finished clean-up pass, so its count tells the test when the
    // other thread is done.
    const auto passes = [this] { return recorder->recordsWithId(4063).size(); };

    // Registration delivers the stored 672 hours right away, which starts the first pass.
    store->addListener(&active);
    ASSERT_TRUE(waitUntil([&] { return passes() == 1; }, 10000));
    // 258 records less the 3 that are 30 days old.
    EXPECT_EQ(auditTable.records().size(), 255);
    for (const auto &call : clearCalls())
        EXPECT_EQ(call.arguments, (QVariantList { 1, now - 672 * Hour, 100 }));

    QString error;
    ASSERT_TRUE(store->setConfiguration("/admin/config/auditlog", { { "cleanuprange", 24 } }, "admin", &error));
    ASSERT_TRUE(waitUntil([&] { return passes() == 2; }, 10000));
    // Skips the two calls of the first pass: one that removed 3 records and one that found nothing
    // more.
    const auto dayCalls = clearCalls().mid(2);
    ASSERT_EQ(dayCalls.size(), 4); // 100, 100, 50, then none left
    for (const auto &call : dayCalls)
        EXPECT_EQ(call.arguments, (QVariantList { 1, now - 24 * Hour, 100 }));
    EXPECT_EQ(auditTable.records().size(), 5 + 1); // and the record of the write itself

    // Record 4116 may have been logged before, so the wait below is for one more than now. It
    // shows that the other thread has taken over the value 0.
    const int offBefore = recorder->recordsWithId(4116).size();
    ASSERT_TRUE(store->setConfiguration("/admin/config/auditlog", { { "cleanuprange", 0 } }, "admin", &error));
    ASSERT_TRUE(waitUntil([&] { return recorder->recordsWithId(4116).size() > offBefore; }, 10000));
    // Far older than either earlier limit, so a step that still cleaned would remove them. The
    // call count stays at 2 + 4 = 6.
    addRecords(10, now - 1000 * Hour);
    active.runCleanupStep();
    active.runCleanupStep();
    EXPECT_EQ(clearCalls().size(), 6);
    // The 5 recent records, the audit records of the two writes, and the 10 old ones just added.
    EXPECT_EQ(auditTable.records().size(), 5 + 2 + 10);

    QThread *const main = QThread::currentThread();
    // An object can be moved to another thread only from the one it lives in, so the move runs
    // there. The call blocks until it is done, because the event loop that executes it is stopped
    // next.
    QMetaObject::invokeMethod(
        &active, [&active, main] { active.moveToThread(main); }, Qt::BlockingQueuedConnection);
    thread.quit();
    // The thread must have ended before its QThread object is destroyed at the end of the test.
    thread.wait();
}

// The lookup by name has to yield the address of the matching base class part. With several base
// classes that can differ from the address of the object, so the expected value is made with a
// static_cast before the conversion to void pointer.
TEST_F(ConfigDbTest, AuditLogIsAListenerByName)
{
    EXPECT_EQ(audit->qt_metacast("vek::rest::ConfigDb::Listener"),
        static_cast<void *>(static_cast<ConfigDb::Listener *>(audit.get())));
    EXPECT_EQ(audit->qt_metacast("vek::sql::DbPrivate"),
        static_cast<void *>(static_cast<vek::sql::DbPrivate *>(audit.get())));
}

// Readers and writers on eight threads; run under ThreadSanitizer with -DVEK_TSAN=ON.
TEST_F(ConfigDbTest, EightThreadsReadAndWrite)
{
    constexpr int Threads = 8;
    constexpr int Rounds = 40;
    class CountingListener : public ConfigDb::Listener
    {
    public:
        explicit CountingListener(QStringList keys)
            : m_keys(std::move(keys))
        {
        }
        void onConfig(const QString &, const QVariantMap &) override { ++count; }
        QStringList keys() const override { return m_keys; }
        // Atomic because the calls come from whichever worker thread is writing.
        std::atomic<int> count { 0 };

    private:
        QStringList m_keys;
    };

    QStringList paths;
    for (int i = 0; i < Threads; ++i) {
        paths.append(QStringLiteral("/admin/config/p%1").arg(i));
        // Starts at -1, a value no worker writes, so a write that got lost cannot pass for a good
        // one.
        table.setShared(paths.last(), R"({"n":-1})");
        store->registerValidator(paths.last(), acceptAll());
    }
    CountingListener listener(paths);
    store->addListener(&listener);
    fake().setRecordCalls(false);

    const QStringList &keys = paths; // read-only on the workers: no detach
    std::vector<std::thread> workers;
    std::atomic<int> failures { 0 };
    for (int t = 0; t < Threads; ++t) {
        // The index t is copied because the loop changes it while the workers run; the rest is
        // shared by reference and outlives them, as they are joined below.
        workers.emplace_back([&, t] {
            for (int n = 0; n < Rounds; ++n) {
                QString error;
                // Odd threads name a user and even ones do not, so writes with and without an
                // audit record run side by side.
                if (!store->setConfiguration(keys.at(t), { { "n", n } }, t % 2 ? "admin" : "", &error))
                    ++failures;
                // The read moves on through the paths: thread 3 reads path 3 in round 0 and path 0
                // in round 5. An empty answer is a failure, since each path was given a value
                // beforehand.
                if (store->getConfiguration(keys.at((t + n) % Threads)).isEmpty())
                    ++failures;
                // In rounds 0, 10, 20 and 30 the cached value of the neighbour's path is dropped
                // while that neighbour may be writing it.
                if (n % 10 == 0)
                    database->invalidate(keys.at((t + 1) % Threads));
            }
        });
    }
    for (auto &worker : workers)
        worker.join();
    fake().setRecordCalls(true);

    EXPECT_EQ(failures, 0);
    // One delivery per path at registration and one per write: 8 + 8 * 40 = 328.
    EXPECT_EQ(listener.count, Threads + Threads * Rounds);
    for (const QString &path : paths) {
        // Each path has a single writer, so its last round, 39, must be what both the cache and
        // the table hold.
        EXPECT_EQ(store->getConfiguration(path), (QVariantMap { { "n", Rounds - 1 } }));
        EXPECT_EQ(table.shared(path), QStringLiteral(R"({"n":%1})").arg(Rounds - 1));
    }

    // Every thread writes the one path: whichever write the table kept last, the cache holds it too.
    const QString &common = keys.first();
    workers.clear();
    fake().setRecordCalls(false);
    for (int t = 0; t < Threads; ++t) {
        workers.emplace_back([&, t] {
            for (int n = 0; n < Rounds; ++n) {
                QString error;
                if (!store->setConfiguration(common, { { "t", t }, { "n", n } }, "", &error))
                    ++failures;
            }
        });
    }
    for (auto &worker : workers)
        worker.join();
    fake().setRecordCalls(true);

    EXPECT_EQ(failures, 0);
    // Which thread wrote last is open, so no fixed value can be expected; the cache is compared
    // with the table instead.
    EXPECT_EQ(store->getConfiguration(common), vek::jsonToVariantMap(table.shared(common)));
}

} // namespace
