/*
 * Checks how SchemaDB loads the configuration document at start-up, stores new ones with a history
 * row, and reacts to change notifications from the database. FakeDbpg takes the place of the
 * database module and records each call, FakeSetupStore keeps the documents and history rows, and
 * Loads collects the texts the storage hands out through its signals. A test drives the storage
 * with init() and save(), then compares these records and the log. Notifications arrive
 * asynchronously, so deliver() has to run before their effect on the loads is checked. Times come
 * from a manual clock and stand still until a test moves them.
 */
#include "common/base/exception.h"
#include "common/base/extensionmanager.h"
#include "common/platform/textpatch.h"
#include "common/schemaconfig/schemadb.h"
#include "fakes/fakedbpg.h"
#include "fakesetupstore.h"
#include "logprobe.h"
#include "manualclock.h"
#include "schematestutil.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QMutex>
#include <QMutexLocker>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

using vek::platform::TextPatch;
using vek::schemaconfig::SchemaDB;
using vek::test::FakeDbpg;
using vek::test::FakeSetupStore;

// What the storage asked the engine to load, in order; "<default>" for the default document.
class Loads
{
public:
    void connectTo(SchemaDB *storage)
    {
        // A direct connection runs the lambda in the thread that emits, so a load is on record as
        // soon as the signal returns, without an event loop. As that may be another thread than
        // the test's, the list needs the mutex.
        QObject::connect(
            storage, &SchemaDB::loadConfiguration_signal, storage, [this](const QString &text) { add(text); },
            Qt::DirectConnection);
        QObject::connect(
            storage, &SchemaDB::loadDefaultConfiguration_signal, storage, [this] { add(QStringLiteral("<default>")); },
            Qt::DirectConnection);
    }
    QStringList all() const
    {
        QMutexLocker locker(&m_mutex);
        return m_loads;
    }

private:
    void add(const QString &text)
    {
        QMutexLocker locker(&m_mutex);
        m_loads << text;
    }
    mutable QMutex m_mutex;
    QStringList m_loads;
};

class SchemaDBTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The fake is one instance shared by all tests, so it is cleared before the store is
        // installed on it. Both come before the module is set up and the storage created.
        fake().reset();
        store.install(fake());
        manager.addModule("dbpg", FakeDbpg::libraryPath());
        manager.setup({ { "dbpg", QVariantMap() } });
        storage = std::make_unique<SchemaDB>(&clock);
        loads.connectTo(storage.get());
    }
    void TearDown() override
    {
        // Deliveries reach the storage: they end before it goes.
        fake().reset();
        storage.reset();
    }

    static FakeDbpg &fake() { return FakeDbpg::instance(); }
    // Notifications delivered, and the reads they queued for the thread of our writes (this one) done.
    static bool deliver()
    {
        // The order matters: deliveries queue the reads, so events processed first would leave the
        // reads of later deliveries waiting.
        const bool delivered = fake().waitForDeliveries();
        QCoreApplication::processEvents();
        return delivered;
    }
    // The storage uses the same clock, so this is exactly the time it writes with a document, as
    // long as the clock is not moved in between.
    quint64 now() const { return quint64(clock.now().toMSecsSinceEpoch()); }

    bool save(const QString &text, bool skipHistory = false)
    {
        // Starts as false, so a save() that never sets it counts as failed.
        bool ok = false;
        storage->save(text, &ok, skipHistory);
        return ok;
    }

    // The "setup" commands sent since the start-up.
    QStringList commands() const
    {
        QStringList names;
        // Skips what start() itself caused. In a test that calls init() directly, startCalls stays
        // 0 and the start-up's commands would be included.
        for (const FakeDbpg::Call &call : fake().calls().mid(startCalls)) {
            if (call.command.startsWith("setup."))
                names << call.command;
        }
        return names;
    }

    void start()
    {
        storage->init(&manager);
        startCalls = fake().calls().size();
    }

    vek::test::LogProbe log;
    vek::test::ManualClock clock;
    vek::Extension::ExtensionManager manager;
    FakeSetupStore store;
    // TearDown() resets this explicitly. Left to the destructor, "loads" would go first, being
    // declared later, while the connected lambdas still point to it.
    std::unique_ptr<SchemaDB> storage;
    Loads loads;
    qsizetype startCalls = 0;
};

TEST_F(SchemaDBTest, StartUpWithoutDocumentLoadsTheDefault)
{
    QStringList bookedAtRead;
    // The hook runs during the read and takes down the events booked by then. Looking after init()
    // could not tell which came first.
    store.setOnRead([&] { bookedAtRead = fake().bookedEvents(); });
    storage->init(&manager);

    EXPECT_EQ(loads.all(), QStringList { "<default>" });
    EXPECT_EQ(fake().storedSchemaVersion("setup"), 68);
    // Booked before the first read, so that nothing stored in between goes unnoticed.
    EXPECT_EQ(bookedAtRead, QStringList { "on_config_changed" });
    const auto noDocument = log.logged(4004);
    ASSERT_EQ(noDocument.size(), 1);
    EXPECT_EQ(noDocument[0]->message, "No configuration from database");
    EXPECT_EQ(noDocument[0]->category, "common.db");
}

TEST_F(SchemaDBTest, StartUpHandsOverTheLatestDocument)
{
    store.preload("{\"a\":1}");
    store.preload("{\"a\":2}");
    storage->init(&manager);
    EXPECT_EQ(loads.all(), QStringList { "{\"a\":2}" });
    EXPECT_TRUE(store.history().isEmpty());
}

TEST_F(SchemaDBTest, FailingBaseStartUpLoadsNothing)
{
    // One below the 68 that a successful start-up leaves behind. init() has to give up before it
    // books the event or loads a document.
    fake().setStoredSchemaVersion("setup", 67);
    EXPECT_THROW(storage->init(&manager), vek::Exception);
    EXPECT_TRUE(loads.all().isEmpty());
    EXPECT_TRUE(fake().bookedEvents().isEmpty());
}

TEST_F(SchemaDBTest, FirstSaveWritesTheDocumentWithoutHistory)
{
    start();
    EXPECT_TRUE(save("{\"first\":true}"));
    EXPECT_EQ(store.documents(), QStringList { "{\"first\":true}" });
    EXPECT_TRUE(store.history().isEmpty());

    const auto upserts = fake().calls("setup.upsertConfig");
    ASSERT_EQ(upserts.size(), 1);
    EXPECT_FALSE(upserts[0].lowPriority);
    ASSERT_EQ(upserts[0].arguments.size(), 2);
    EXPECT_EQ(upserts[0].arguments[0], QVariant("{\"first\":true}"));
    // The type is checked apart from the value, because toULongLong() would also convert a signed
    // number or a text. The history row carries its time as a signed LongLong instead.
    EXPECT_EQ(upserts[0].arguments[1].typeId(), QMetaType::ULongLong);
    EXPECT_EQ(upserts[0].arguments[1].toULongLong(), now());
}

TEST_F(SchemaDBTest, SaveWritesTheDocumentThenAReversePatch)
{
    // "è" takes two bytes in UTF-8 and one in Latin-1, so a hash made from the wrong encoding
    // would show.
    const QString previous
        = R"({"config":{"policy.rule.rule":{"items":[{"id":1,"name":"Règle 1"}]}},"schema-version":13})";
    const QString current
        = R"({"config":{"policy.rule.rule":{"items":[{"id":1,"name":"Règle 100%"}]}},"schema-version":13})";
    store.preload(previous);
    start();
    // Sets the time of the save apart from that of the start-up.
    clock.advanceMs(5000);

    EXPECT_TRUE(save(current));
    // The stored document has to be read before the write replaces it as the latest, since patch
    // and hash are made from it. The history row comes last, so it is only written for a document
    // that is stored.
    EXPECT_EQ(commands(), (QStringList { "setup.getLatestConfig", "setup.upsertConfig", "setup.addHistory" }));
    EXPECT_EQ(store.documents(), (QStringList { previous, current }));

    const auto rows = fake().calls("setup.addHistory");
    ASSERT_EQ(rows.size(), 1);
    ASSERT_EQ(rows[0].arguments.size(), 3);
    // The hash is that of the replaced document, not of the new one.
    EXPECT_EQ(rows[0].arguments[1],
        QVariant(QString::fromLatin1(QCryptographicHash::hash(previous.toUtf8(), QCryptographicHash::Md5).toHex())));
    EXPECT_EQ(rows[0].arguments[2].typeId(), QMetaType::LongLong);
    EXPECT_EQ(rows[0].arguments[2].toLongLong(), qint64(now()));

    // The stored patch, read back, turns the new document into the replaced one.
    const QString patchText = rows[0].arguments[0].toString();
    const auto [rebuilt, applied] = TextPatch().apply(TextPatch::fromText(patchText), current);
    EXPECT_EQ(rebuilt, previous);
    // Every single patch must have applied. An empty list would pass this comparison too, hence
    // the check after it.
    EXPECT_EQ(applied, QList<bool>(applied.size(), true));
    EXPECT_FALSE(applied.isEmpty());
}

// Long documents with surrogate pairs at every 1,024th place and lone halves: the history row's MD5 is
// that of the replaced document's UTF-8 form, whatever the length and wherever the pairs fall.
TEST_F(SchemaDBTest, HistoryHashIsThatOfTheWholeReplacedText)
{
    // Repeats the unit and the filler until the text has at least "length" UTF-16 units, then adds
    // the tail, so the tail is really the end.
    const auto document = [](qsizetype length, const QString &filler, const QString &tail) {
        QString text;
        while (text.size() < length) {
            text += QStringLiteral("{\"name\":\"Règle\"}");
            text += filler;
        }
        return text + tail;
    };
    // One character outside the basic plane, held as two UTF-16 units: pair[0] is the high half,
    // pair[1] the low half.
    const QString pair = QString::fromUtf16(u"\U0001F600");
    QString pairs(70000, u'x');
    // The first pair takes units 1023 and 1024, the next 2047 and 2048, so each lies across a
    // multiple of 1,024. The condition keeps the low half inside the text.
    for (qsizetype at = 1023; at + 1 < pairs.size(); at += 1024) {
        pairs[at] = pair[0];
        pairs[at + 1] = pair[1];
    }
    // In "lone_halves_inside" the low half comes before the high half and a "b" follows, so
    // neither half finds a partner.
    const struct
    {
        const char *name;
        QString text;
    } rows[] = {
        { "ascii", document(40000, QStringLiteral("a"), QString()) },
        { "pairs_across_every_boundary", pairs },
        { "lone_high_half_at_the_end", document(50000, pair, QString(pair[0])) },
        { "lone_halves_inside", document(50000, QString(pair[1]) + QString(pair[0]) + QStringLiteral("b"), QString()) },
        { "short", QStringLiteral("{\"x\":1}") },
    };
    store.preload(QStringLiteral("{\"first\":true}"));
    start();
    // A row's text is hashed only when the next save replaces it, so each round checks the hash of
    // the text before. The short last row is there to replace the one with the lone halves.
    QString previous = QStringLiteral("{\"first\":true}");
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(save(row.text));
        const auto history = fake().calls("setup.addHistory");
        ASSERT_FALSE(history.isEmpty());
        EXPECT_EQ(history.last().arguments.value(1).toString(),
            QString::fromLatin1(QCryptographicHash::hash(previous.toUtf8(), QCryptographicHash::Md5).toHex()));
        previous = row.text;
    }
}

// A run of changes of a long document: each history row is the one made from the two whole texts,
// whether the replaced document is the one stored last (its digest resumed from the common start) or
// another instance's.
TEST_F(SchemaDBTest, HistoryRowsAreThoseOfTheWholeTexts)
{
    QString base;
    for (int i = 0; base.size() < 300000; ++i)
        base += QStringLiteral("{\"id\":%1,\"name\":\"Rule %1\"},").arg(i);
    const QString pair = QString::fromUtf16(u"\U0001F600");
    const qsizetype middle = base.size() / 2;
    // The rows build on one another, so their order matters. "pair_inserted" puts a pair at middle
    // + 17, the next row overwrites its low half at middle + 18, and the one after sets another
    // high half in front of the one left alone. "pair_at_a_piece_end" uses units 131071 and
    // 131072, on both sides of a multiple of 16 * 1024.
    const struct
    {
        const char *name;
        std::function<QString(QString)> change;
        bool storedElsewhere = false;
    } rows[] = {
        { "first_unit", [](QString t) { return t.replace(0, 1, u'['); } },
        { "middle_unit", [=](QString t) { return t.replace(middle, 1, u'#'); } },
        { "last_unit", [](QString t) { return t.replace(t.size() - 1, 1, u']'); } },
        { "middle_grows", [=](QString t) { return t.insert(middle, QString(5000, u'g')); } },
        { "middle_shrinks", [=](QString t) { return t.remove(middle - 7000, 9000); } },
        { "pair_inserted", [=](QString t) { return t.insert(middle + 17, pair); } },
        { "low_half_of_the_pair_replaced", [=](QString t) { return t.replace(middle + 18, 1, u'l'); } },
        { "high_half_follows_a_high_half", [=](QString t) { return t.insert(middle + 17, pair[0]); } },
        { "pair_at_a_piece_end", [=](QString t) { return t.insert(16 * 1024 * 8 - 1, pair); } },
        { "two_far_apart", [](QString t) { return t.replace(10, 1, u'a').replace(t.size() - 10, 1, u'z'); } },
        { "first_part_only", [](QString t) { return t.left(t.size() - 100000); } },
        { "grown_at_the_end", [=](QString t) { return t + base.left(120000); } },
        { "grown_at_the_start", [=](QString t) { return base.left(70000) + t; } },
        { "other_instance_stored_another", [](QString t) { return t.replace(500, 3, "xyz"); }, true },
        { "other_instance_stored_the_same_text", [](QString t) { return t.replace(600, 3, "uvw"); }, true },
        { "same_as_before", [](QString t) { return t; } },
        { "after_the_same", [=](QString t) { return t.replace(middle, 2, "!!"); } },
    };
    store.preload(base);
    start();
    QString current = base;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.storedElsewhere) {
            // Equal or not, a text the storage did not write itself.
            const QString other = QString(row.name).endsWith("same_text") ? current : row.change(current);
            // Building the string from pointer and size copies the characters, so this text shares
            // no buffer with the one the storage saved. Being equal can then only be found by
            // comparing the contents.
            store.preload(QString(other.constData(), other.size()));
            current = other;
        }
        const QString previous = current;
        current = row.change(current);
        // Calls add up over all rows, so each row is measured against the count before its own
        // save.
        const qsizetype rowsBefore = fake().calls("setup.addHistory").size();
        ASSERT_TRUE(save(current));
        const auto history = fake().calls("setup.addHistory");
        // Saving the text that is already stored, as "same_as_before" does, must add no history
        // row.
        if (current == previous) {
            EXPECT_EQ(history.size(), rowsBefore);
            continue;
        }
        ASSERT_EQ(history.size(), rowsBefore + 1);
        const TextPatch textPatch;
        // The diff runs from the new text to the replaced one. The patch text must match exactly,
        // so a patch that merely applies but was put together differently fails.
        EXPECT_EQ(history.last().arguments.value(0).toString(),
            TextPatch::toText(textPatch.makePatches(textPatch.diff(current, previous))));
        EXPECT_EQ(history.last().arguments.value(1).toString(),
            QString::fromLatin1(QCryptographicHash::hash(previous.toUtf8(), QCryptographicHash::Md5).toHex()));
    }
}

// Backups, stored without a history row, follow one another without waiting for any digest, so the
// digests of several documents are computed behind one another at once; each history row still carries
// the digest of the document it replaces.
TEST_F(SchemaDBTest, DigestsComputedBehindOneAnotherStayRight)
{
    QString base;
    for (int i = 0; base.size() < 200000; ++i)
        base += QStringLiteral("{\"id\":%1,\"name\":\"Rule %1\"},").arg(i);
    store.preload(base);
    start();
    QString current = base;
    qsizetype rows = 0;
    for (int step = 0; step < 26; ++step) {
        SCOPED_TRACE(step);
        // Three backups, then one save with history: steps 3, 7, 11 and so on up to 23 write a
        // row. Steps 24 and 25 are backups again, so no later save asks for the digests they leave
        // behind.
        const bool backup = step % 4 != 3;
        // Near the start, in the middle and near the end in turn.
        const qsizetype at = (current.size() - 10) * (step % 3) / 2 + step % 7;
        const QString previous = current;
        // 26 steps use 26 different letters, so every step really changes the text.
        current.replace(at, 3, QString(3, QChar(u'a' + step % 26)));
        ASSERT_TRUE(save(current, backup));
        const auto history = fake().calls("setup.addHistory");
        if (backup) {
            // "rows" counts only the saves with history. A backup must leave the number as it was.
            EXPECT_EQ(history.size(), rows);
            continue;
        }
        ASSERT_EQ(history.size(), ++rows);
        EXPECT_EQ(history.last().arguments.value(1).toString(),
            QString::fromLatin1(QCryptographicHash::hash(previous.toUtf8(), QCryptographicHash::Md5).toHex()));
    }
    // The storage goes with digests still being computed.
}

// The document is written again, so the store holds it twice. Only the history row is left out, as
// there is no change to undo.
TEST_F(SchemaDBTest, EqualDocumentIsStoredWithoutHistory)
{
    store.preload("{\"same\":1}");
    start();
    EXPECT_TRUE(save("{\"same\":1}"));
    EXPECT_EQ(store.documents(), (QStringList { "{\"same\":1}", "{\"same\":1}" }));
    EXPECT_TRUE(fake().calls("setup.addHistory").isEmpty());
}

TEST_F(SchemaDBTest, SkippedHistoryNeverReadsTheStoredDocument)
{
    store.preload("{\"old\":1}");
    start();
    EXPECT_TRUE(save("{\"backup\":1}", true));
    // Without history there is nothing to compare with, so the read before the write is left out
    // as well.
    EXPECT_EQ(commands(), QStringList { "setup.upsertConfig" });
    EXPECT_TRUE(store.history().isEmpty());
}

TEST_F(SchemaDBTest, FailingWriteLeavesNothingHalfWritten)
{
    store.preload("{\"v\":1}");
    start();
    store.setFailing("setup.upsertConfig", true);
    // The write comes before the history row, so when it fails no row may follow, and save()
    // reports the failure to its caller.
    EXPECT_FALSE(save("{\"v\":2}"));
    EXPECT_EQ(store.documents(), QStringList { "{\"v\":1}" });
    EXPECT_TRUE(fake().calls("setup.addHistory").isEmpty());
    const auto failed = log.logged(4005);
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed[0]->message, "Inserting configuration failed");
    EXPECT_EQ(vek::test::LogProbe::field(failed[0], "out_error"), "write failed");

    // The failed write left no trace either: another instance's document of that very moment loads.
    store.storeFromElsewhere("{\"v\":3}", now());
    ASSERT_TRUE(deliver());
    EXPECT_EQ(loads.all(), (QStringList { "{\"v\":1}", "{\"v\":3}" }));
}

TEST_F(SchemaDBTest, FailingHistoryKeepsTheStoredDocument)
{
    store.preload("{\"v\":1}");
    start();
    store.setFailing("setup.addHistory", true);
    // Still a success: the document is already stored when the history row fails, and the lost row
    // is only logged.
    EXPECT_TRUE(save("{\"v\":2}"));
    EXPECT_EQ(store.documents(), (QStringList { "{\"v\":1}", "{\"v\":2}" }));
    const auto failed = log.logged(4006);
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed[0]->message, "Inserting history failed");
    EXPECT_EQ(vek::test::LogProbe::field(failed[0], "out_error"), "history failed");
}

TEST_F(SchemaDBTest, UnreadableStoredDocumentCountsAsNone)
{
    store.preload("{\"v\":1}");
    start();
    store.setFailing("setup.getLatestConfig", true);
    // Without the replaced document neither patch nor hash can be made. The save goes on as if it
    // were the first one, and the read error ends up in the log.
    EXPECT_TRUE(save("{\"v\":2}"));
    EXPECT_EQ(store.documents(), (QStringList { "{\"v\":1}", "{\"v\":2}" }));
    EXPECT_TRUE(store.history().isEmpty());
    const auto failed = log.logged(4003);
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(vek::test::LogProbe::field(failed[0], "error"), "read failed");
}

TEST_F(SchemaDBTest, NotificationFromAnotherInstanceReloadsOnce)
{
    store.preload("{\"v\":1}");
    storage->init(&manager);
    clock.advanceMs(1000);
    // Seven milliseconds off the clock, so the time cannot be taken for one this storage wrote.
    store.storeFromElsewhere("{\"v\":2}", now() + 7);
    ASSERT_TRUE(deliver());
    EXPECT_EQ(loads.all(), (QStringList { "{\"v\":1}", "{\"v\":2}" }));

    // The same notification again (or a late duplicate) changes nothing.
    fake().notify("on_config_changed", FakeSetupStore::payload(now() + 7));
    ASSERT_TRUE(deliver());
    EXPECT_EQ(loads.all().size(), 2);
    const auto handled = log.logged(4337);
    // Only the first of the two equal notifications gets as far as this message. The duplicate is
    // dropped before it.
    ASSERT_EQ(handled.size(), 1);
    EXPECT_EQ(handled[0]->message, "SchemaDB notification");
    EXPECT_TRUE(vek::test::LogProbe::field(handled[0], "payloadMap").contains("last_time"));
}

TEST_F(SchemaDBTest, OwnWriteIsNotReloaded)
{
    storage->init(&manager);
    // In the early case the notification arrives while save() is still waiting for its reply, so
    // the storage must know the time as its own before the write has returned. Moving the clock
    // gives each round a time of its own.
    for (const bool early : { false, true }) {
        SCOPED_TRACE(early ? "notified before the write returns" : "notified after the write");
        store.setDeliverBeforeReply(early);
        clock.advanceMs(1000);
        EXPECT_TRUE(save(QStringLiteral("{\"own\":%1}").arg(early ? 1 : 0)));
        ASSERT_TRUE(deliver());
        EXPECT_EQ(loads.all(), QStringList { "<default>" });
    }
}

TEST_F(SchemaDBTest, LateNotificationOfAnEarlierOwnWriteIsNotReloaded)
{
    storage->init(&manager);
    // The store stays silent, so the test decides when the two writes are notified.
    store.setNotifying(false);
    clock.advanceMs(1000);
    const quint64 first = now();
    EXPECT_TRUE(save("{\"own\":1}"));
    clock.advanceMs(1000);
    const quint64 second = now();
    EXPECT_TRUE(save("{\"own\":2}"));
    // Both writes are notified only now: reloading the first would put the older document in force.
    fake().notify("on_config_changed", FakeSetupStore::payload(first));
    fake().notify("on_config_changed", FakeSetupStore::payload(second));
    ASSERT_TRUE(deliver());
    EXPECT_EQ(loads.all(), QStringList { "<default>" });

    // A write of another instance is still loaded.
    store.setNotifying(true);
    store.storeFromElsewhere("{\"v\":3}", second + 5);
    ASSERT_TRUE(deliver());
    EXPECT_EQ(loads.all(), (QStringList { "<default>", "{\"v\":3}" }));
}

TEST_F(SchemaDBTest, ChangeStoredDuringStartUpIsLoaded)
{
    store.preload("{\"v\":1}");
    bool once = true;
    // Another instance stores a document right after the start-up has read the previous one.
    store.setOnRead([&] {
        if (std::exchange(once, false))
            store.storeFromElsewhere("{\"v\":2}", 99);
    });
    storage->init(&manager);
    // The event was booked before the read, so the document stored in between is notified and then
    // loaded as the second one.
    ASSERT_TRUE(deliver());
    EXPECT_EQ(loads.all(), (QStringList { "{\"v\":1}", "{\"v\":2}" }));
}

TEST_F(SchemaDBTest, NotificationsThatCannotBeServed)
{
    storage->init(&manager);

    // Another event than the booked one: it must cause neither a load nor a message about an empty
    // payload.
    fake().notify("on_param_changed", FakeSetupStore::payload(5));
    fake().notify("on_config_changed", QString());
    // Not JSON: "last_time" counts as 0, which is where nothing has been written or loaded yet.
    fake().notify("on_config_changed", "not json");
    ASSERT_TRUE(deliver());
    EXPECT_EQ(loads.all(), QStringList { "<default>" });
    const auto empty = log.logged(4335);
    ASSERT_EQ(empty.size(), 1);
    EXPECT_EQ(empty[0]->message, "Payload is empty");
    EXPECT_EQ(vek::test::LogProbe::field(empty[0], "event"), "on_config_changed");

    // Nothing to read: logged, and the next notification of that change tries again.
    store.setNotifying(false);
    store.setFailing("setup.getLatestConfig", true);
    // The time 11 must not be remembered as loaded while the read fails. Otherwise the second
    // notification with 11 would pass for a duplicate and the document would never be loaded.
    fake().notify("on_config_changed", FakeSetupStore::payload(11));
    ASSERT_TRUE(deliver());
    EXPECT_EQ(log.logged(4336).size(), 1);
    store.setFailing("setup.getLatestConfig", false);
    store.preload("{\"v\":11}");
    fake().notify("on_config_changed", FakeSetupStore::payload(11));
    ASSERT_TRUE(deliver());
    EXPECT_EQ(loads.all(), (QStringList { "<default>", "{\"v\":11}" }));

    // Once something was loaded, a payload without "last_time" reloads.
    fake().notify("on_config_changed", "{}");
    ASSERT_TRUE(deliver());
    EXPECT_EQ(loads.all().size(), 3);
}

} // namespace
