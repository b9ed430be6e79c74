/*
 * Exercises the reads and writes of BaseConfig against a fake database: which commands go out with
 * which arguments, what is cached, which change times are noted and what is logged. The tests
 * prepare the stored data, answers and hooks in table, call database, then look at the commands
 * kept by fake() and the log records kept by recorder. A command count that does not grow after a
 * read shows that the answer came from the cache, and invalidate() sends the next read of a path
 * back to the table.
 */
#include "settingsfixture.h"

#include <functional>
#include <thread>

namespace {

using vek::test::FakeDbpg;
using vek::test::FakeSettingsTable;
using Answer = FakeSettingsTable::Answer;
using vek::test::Scanners;
using vek::test::sha256;
using vek::test::UserPath;

const QString Ssl = QStringLiteral("/admin/config/ssl");
const QString Actions = QStringLiteral("/admin/config/external/actions");

// Adds nothing to the fixture; TEST_F takes the suite name from the class, so these tests get a
// name of their own.
class BaseConfigTest : public vek::test::SettingsFixture
{
};

TEST_F(BaseConfigTest, MetaObjectAndFacade)
{
    EXPECT_STREQ(database->metaObject()->className(), "vek::rest::BaseConfig");
    // qt_metacast returns the address of the DbPrivate part of the object as a void pointer. The
    // inner cast has to come first, because a base class may start at another address than the
    // whole object.
    EXPECT_EQ(database->qt_metacast("vek::sql::DbPrivate"),
        static_cast<void *>(static_cast<vek::sql::DbPrivate *>(database.get())));
    EXPECT_EQ(database->schemaName(), QStringLiteral("setup"));
    EXPECT_EQ(fake().storedSchemaVersion("setup"), 68);
}

// "/admin/config/ssl" belongs to one server instance; every other path is shared and carries the time.
TEST_F(BaseConfigTest, PerInstanceAndSharedCommands)
{
    const QVariant instance = QVariant::fromValue(qint16(Instance));
    // Compared exactly with the time sent in the shared commands, so nowMs() has to give the same
    // value throughout this test.
    const QVariant now = QVariant::fromValue(quint64(nowMs()));
    struct Row
    {
        const char *name;
        QString path;
        QString fetch, add, update;
        QVariantList fetchArguments, addArguments, updateArguments;
    } rows[] = {
        { "per instance", Ssl, "setup.fetchPrivateParameter", "setup.addPrivateParameter",
            "setup.updatePrivateParameter", { instance, Ssl }, { instance, Ssl, "{\"v\":1}" },
            { instance, Ssl, "{\"v\":2}" } },
        { "shared", UserPath, "setup.fetchSharedParameter", "setup.addSharedParameter", "setup.updateSharedParameter",
            { UserPath }, { UserPath, "{\"v\":1}", now }, { UserPath, "{\"v\":2}", now } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Nothing is stored yet, so this read gives null. It and the read after invalidate() are
        // the two fetch commands counted below.
        EXPECT_TRUE(database->fetchParameter(row.path).isNull());
        EXPECT_TRUE(database->addParameter(row.path, "{\"v\":1}"));
        EXPECT_TRUE(database->updateParameter(row.path, "{\"v\":2}"));
        database->invalidate(row.path);
        EXPECT_EQ(database->fetchParameter(row.path), QStringLiteral("{\"v\":2}"));

        ASSERT_EQ(fake().calls(row.fetch).size(), 2);
        EXPECT_EQ(fake().calls(row.fetch)[0].arguments, row.fetchArguments);
        // QVariant compares numbers of different types by value, so a qint16 3 equals an int 3.
        // The type therefore needs a check of its own.
        EXPECT_EQ(fake().calls(row.fetch)[0].arguments[0].typeId(), row.fetchArguments[0].typeId());
        ASSERT_EQ(fake().calls(row.add).size(), 1);
        EXPECT_EQ(fake().calls(row.add)[0].arguments, row.addArguments);
        EXPECT_EQ(fake().calls(row.add)[0].arguments.last().typeId(), row.addArguments.last().typeId());
        ASSERT_EQ(fake().calls(row.update).size(), 1);
        EXPECT_EQ(fake().calls(row.update)[0].arguments, row.updateArguments);
        EXPECT_FALSE(fake().calls(row.update)[0].lowPriority);
        // The change time is noted for the per-instance path as well, although its commands carry
        // no time.
        EXPECT_EQ(database->lastChangeTimes().value(row.path), nowMs());
    }
    EXPECT_EQ(table.privateValue(Instance, Ssl), QStringLiteral("{\"v\":2}"));
    EXPECT_EQ(table.shared(UserPath), QStringLiteral("{\"v\":2}"));
    EXPECT_EQ(table.sharedTime(UserPath), nowMs());
    // The per-instance text must not have ended up among the shared parameters too.
    EXPECT_TRUE(table.shared(Ssl).isNull());
}

// A write that fails or changes no row, and a read that fails or finds nothing, leave the cache and the
// change times as they were; the written password never reaches the log, the dump of the failed command
// included.
TEST_F(BaseConfigTest, FailedCommandsLeaveCacheAndTimesUntouched)
{
    using Write = bool (vek::rest::BaseConfig::*)(const QString &, const QString &);
    struct Row
    {
        const char *name;
        Write write;
        QString command;
        Answer answer;
        quint64 logId;
        // The fields of the one expected record, as key=value joined by "|". An empty string means
        // a record without fields, not a missing record.
        QString fields;
    } rows[] = {
        { "add fails", &vek::rest::BaseConfig::addParameter, "setup.addSharedParameter", Answer::Failure, 4102,
            R"(key=/admin/config/user|value={"password":"***","v":2}|error=setup.addSharedParameter failed)" },
        { "update fails", &vek::rest::BaseConfig::updateParameter, "setup.updateSharedParameter", Answer::Failure, 4104,
            R"(key=/admin/config/user|value={"password":"***","v":2}|error=setup.updateSharedParameter failed)" },
        { "update changes no row", &vek::rest::BaseConfig::updateParameter, "setup.updateSharedParameter",
            Answer::ZeroRows, 4105, "" },
        { "update answers no row", &vek::rest::BaseConfig::updateParameter, "setup.updateSharedParameter",
            Answer::NoRow, 4105, "" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fake().reset();
        freshTable(UserPath, "{\"v\":1}");
        // Puts the old text into the cache. Without this read, the later one could not show
        // whether the failed write had replaced or dropped it.
        ASSERT_EQ(database->fetchParameter(UserPath), QStringLiteral("{\"v\":1}"));
        const auto timesBefore = database->lastChangeTimes();

        table.setAnswer(row.command, row.answer);
        // Drops what the preparation logged, so that the checks below see only the records of the
        // write.
        recorder->clear();
        // The parentheses around the member pointer expression are needed because a call binds
        // tighter than ->*.
        EXPECT_FALSE((database.get()->*row.write)(UserPath, R"({"password":"hunter2","v":2})"));
        EXPECT_EQ(loggedFields(row.logId), QStringList { row.fields });
        if (row.answer == Answer::Failure) {
            // Only a failed command is dumped. The JSON is quoted once more inside the dump, so
            // its quotes carry backslashes and the mask has to be searched for in that form.
            const QStringList dump = loggedFields(4120);
            ASSERT_EQ(dump.size(), 1);
            EXPECT_TRUE(dump[0].contains(R"(\"password\":\"***\")")) << dump[0].toStdString();
        }
        // Goes through all records of the write, not just the two kinds checked above, so a
        // password logged under another id is found too.
        for (const auto &record : recorder->records()) {
            for (const auto &field : record->params)
                EXPECT_FALSE(field.second.contains("hunter2")) << record->msgid << " " << field.second.toStdString();
        }
        EXPECT_EQ(database->lastChangeTimes(), timesBefore);
        EXPECT_EQ(database->fetchParameter(UserPath), QStringLiteral("{\"v\":1}"));
        EXPECT_EQ(fake().calls("setup.fetchSharedParameter").size(), 1) << "served from the cache";
        // The table must be unchanged as well, and only a read that goes past the cache can show
        // that. It raises the fetch count from 1 to 2.
        database->invalidate(UserPath);
        EXPECT_EQ(database->fetchParameter(UserPath), QStringLiteral("{\"v\":1}"));
        EXPECT_EQ(fake().calls("setup.fetchSharedParameter").size(), 2);
    }
}

TEST_F(BaseConfigTest, ReadsThatFindNothingAreNotCached)
{
    struct Row
    {
        const char *name;
        Answer answer;
        QString stored; // null: nothing stored
        // The value expected in the out parameter. All rows return null, so this flag is what
        // tells a failed read from one that found nothing.
        bool failed;
        quint64 logId;
        QString fields;
    } rows[] = {
        { "nothing stored", Answer::Normal, QString(), false, 4107, "key=/admin/config/user" },
        { "empty text stored", Answer::Normal, "", false, 4107, "key=/admin/config/user" },
        { "no row", Answer::NoRow, "{}", false, 4107, "key=/admin/config/user" },
        { "read fails", Answer::Failure, "{}", true, 4106,
            "key=/admin/config/user|error=setup.fetchSharedParameter failed" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fake().reset();
        freshTable(UserPath, row.stored);
        table.setAnswer("setup.fetchSharedParameter", row.answer);
        recorder->clear();
        // Starts as the opposite of what is expected, so the check passes only if fetchParameter
        // sets the flag on success as well as on failure.
        bool failed = !row.failed;
        EXPECT_TRUE(database->fetchParameter(UserPath, &failed).isNull());
        EXPECT_EQ(failed, row.failed);
        // The second read leaves out the flag, which is optional. Had the first null been cached,
        // no second command would go out and the count below would be 1.
        EXPECT_TRUE(database->fetchParameter(UserPath).isNull());
        EXPECT_EQ(fake().calls("setup.fetchSharedParameter").size(), 2);
        EXPECT_EQ(loggedFields(row.logId), (QStringList { row.fields, row.fields }));
        EXPECT_TRUE(database->lastChangeTimes().isEmpty());
    }
}

// The fake holds the read's answer until a write of the same path is in: the older text must not win.
TEST_F(BaseConfigTest, CacheMissNeverOverwritesAWriteThatLandedMeanwhile)
{
    table.setShared(UserPath, "{\"v\":\"old\"}");
    // Runs while the read's command is under way. The join makes sure the write is complete before
    // the read gets its answer; if fetchParameter held a lock over the command that
    // updateParameter also needs, the join would never return.
    table.setHook("setup.fetchSharedParameter", [this] {
        std::thread writer([this] { EXPECT_TRUE(database->updateParameter(UserPath, "{\"v\":\"new\"}")); });
        writer.join();
    });
    // This call still returns the old text that its own command read. The next one returns the new
    // text with the fetch count still at 1, so it was the write, not the read, that filled the
    // cache.
    EXPECT_EQ(database->fetchParameter(UserPath), QStringLiteral("{\"v\":\"old\"}"));
    EXPECT_EQ(database->fetchParameter(UserPath), QStringLiteral("{\"v\":\"new\"}"));
    EXPECT_EQ(fake().calls("setup.fetchSharedParameter").size(), 1);
}

// Another write of the path, or an invalidation, lands on a second thread while a command is under way:
// afterwards the cached text is what the table holds.
TEST_F(BaseConfigTest, CacheFollowsTheTableWhateverLandsDuringACommand)
{
    struct Row
    {
        const char *name;
        QString path;
        QString stored; // null: none
        QString command; // the command during which the other change lands
        // The call under test, which has to send the command named above; otherwise the hook does
        // not run.
        std::function<void()> first;
        // The competing change, run to its end on a second thread before that command returns.
        std::function<void()> meanwhile;
    };
    const Row rows[] = {
        { "two writes of one path", UserPath, R"({"v":0})", "setup.updateSharedParameter",
            [this] { EXPECT_TRUE(database->updateParameter(UserPath, R"({"v":1})")); },
            [this] { EXPECT_TRUE(database->updateParameter(UserPath, R"({"v":2})")); } },
        // The first add's list was read before the second add was stored.
        { "two item adds", Scanners, QString(), "setup.fetchExternalScanners",
            [this] { EXPECT_TRUE(database->updateParameter(Scanners, R"({"name":"a","command":"/opt/a"})")); },
            [this] { EXPECT_TRUE(database->updateParameter(Scanners, R"({"name":"b","command":"/opt/b"})")); } },
        { "invalidation during a cache-miss read", UserPath, R"({"v":"old"})", "setup.fetchSharedParameter",
            [this] { EXPECT_EQ(database->fetchParameter(UserPath), QStringLiteral(R"({"v":"old"})")); },
            [this] {
                // Changes the table directly, behind the back of database, and only then
                // invalidates. The other order would let a read in between cache the old text
                // again.
                table.setShared(UserPath, R"({"v":"another instance"})");
                database->invalidate(UserPath);
            } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        freshTable(row.path, row.stored);
        bool landed = false;
        // In the first two rows the competing change sends the hooked command itself, so the hook
        // may fire only once; otherwise one writer would start the next without end.
        table.setHook(row.command, [&row, &landed] {
            std::thread other(row.meanwhile);
            other.join();
            landed = true;
        });
        row.first();
        // Without this check a row whose hook never ran would pass without having tested anything.
        ASSERT_TRUE(landed);

        // The row does not say which change wins, only that cache and table agree. For the two
        // writes, both reads must give {"v":1} or both {"v":2}.
        const QString cached = database->fetchParameter(row.path);
        database->invalidate(row.path);
        EXPECT_EQ(cached, database->fetchParameter(row.path));
    }
}

TEST_F(BaseConfigTest, ExternalItemsAsOneObject)
{
    // An empty item list is still a value: an object with an empty array, not the null of a
    // parameter that is not stored.
    EXPECT_EQ(database->fetchParameter(Actions), QStringLiteral(R"({"external_actions":[]})"));
    // The hash "stale" does not belong to the command. It comes back unchanged below, so a read
    // passes on the stored hash and does not compute it.
    table.addItem(Scanners, "av", "/opt/av --scan", "stale");
    EXPECT_EQ(database->fetchParameter(Scanners),
        QStringLiteral(
            R"({"external_scanners":[{"cmd_hash":"stale","command":"/opt/av --scan","id":"1","name":"av"}]})"));

    // A known item is updated; a new one (no id) is added.
    EXPECT_TRUE(database->updateParameter(Scanners, R"({"id":"1","name":"av2","command":"/opt/av2"})"));
    ASSERT_EQ(fake().calls("setup.updateExternalScanner").size(), 1);
    // A write does compute the hash, from the new command, which replaces the stale one.
    EXPECT_EQ(fake().calls("setup.updateExternalScanner")[0].arguments,
        (QVariantList { 1, "av2", "/opt/av2", sha256("/opt/av2") }));
    // The id is text in the JSON but has to reach the command as an int. Equality alone would also
    // accept another integer type.
    EXPECT_EQ(fake().calls("setup.updateExternalScanner")[0].arguments[0].typeId(), QMetaType::Int);
    EXPECT_TRUE(database->updateParameter(Scanners, R"({"name":"yara","command":"/opt/yara -r"})"));
    ASSERT_EQ(fake().calls("setup.addExternalScanner").size(), 1);
    EXPECT_EQ(fake().calls("setup.addExternalScanner")[0].arguments,
        (QVariantList { "yara", "/opt/yara -r", sha256("/opt/yara -r") }));
    // Scanners and actions have commands of their own, and the path alone decides between them.
    EXPECT_TRUE(fake().calls("setup.addExternalAction").isEmpty());

    const QString expected = QStringLiteral(R"({"external_scanners":[)"
                                            R"({"cmd_hash":"%1","command":"/opt/av2","id":"1","name":"av2"},)"
                                            R"({"cmd_hash":"%2","command":"/opt/yara -r","id":"2","name":"yara"}]})")
                                 .arg(sha256("/opt/av2"), sha256("/opt/yara -r"));
    // Counted after the two writes and before the read. If the number stays the same, the read was
    // answered from the list that the last write had fetched.
    const int reads = fake().calls("setup.fetchExternalScanners").size();
    EXPECT_EQ(database->fetchParameter(Scanners), expected);
    EXPECT_EQ(fake().calls("setup.fetchExternalScanners").size(), reads) << "the re-read list is cached";
    EXPECT_EQ(database->lastChangeTimes().value(Scanners), nowMs());

    // An id the table does not hold changes no row.
    EXPECT_FALSE(database->updateParameter(Scanners, R"({"id":"9","name":"x","command":"x"})"));
    EXPECT_EQ(loggedFields(4897), QStringList { "config_key=/admin/config/external/scanners" });
}

TEST_F(BaseConfigTest, FailedItemListReadIsNeverCached)
{
    table.setAnswer("setup.fetchExternalActions", Answer::Failure);
    bool failed = false;
    EXPECT_TRUE(database->fetchParameter(Actions, &failed).isNull());
    EXPECT_TRUE(failed);
    EXPECT_EQ(loggedFields(4898),
        QStringList { "config_key=/admin/config/external/actions|error=setup.fetchExternalActions failed" });

    // Also not after a stored item whose list could not be read again.
    table.setAnswer("setup.fetchExternalActions", Answer::Normal);
    EXPECT_EQ(database->fetchParameter(Actions), QStringLiteral(R"({"external_actions":[]})"));
    table.setAnswer("setup.fetchExternalActions", Answer::Failure);
    // The item is stored, so the call succeeds although the list cannot be read again. The empty
    // list cached just before has to be dropped, or the last read of this test would return it
    // instead of the mail item.
    EXPECT_TRUE(database->addParameter(Actions, R"({"name":"mail","command":"/bin/mail"})"));
    EXPECT_EQ(table.items(Actions).size(), 1);
    table.setAnswer("setup.fetchExternalActions", Answer::Normal);
    EXPECT_EQ(database->fetchParameter(Actions),
        QStringLiteral(R"({"external_actions":[{"cmd_hash":"%1","command":"/bin/mail","id":"1","name":"mail"}]})")
            .arg(sha256("/bin/mail")));
}

TEST_F(BaseConfigTest, FailedItemWritesAreLogged)
{
    table.setAnswer("setup.addExternalAction", Answer::Failure);
    table.setAnswer("setup.updateExternalAction", Answer::Failure);
    // Both calls go through updateParameter; the missing id turns the first into an add, and the
    // id "1" makes the second an update. Each is logged under its own id, with the value as it was
    // passed.
    EXPECT_FALSE(database->updateParameter(Actions, R"({"name":"a","command":"c"})"));
    EXPECT_FALSE(database->updateParameter(Actions, R"({"id":"1","name":"a","command":"c"})"));
    EXPECT_EQ(loggedFields(4895),
        QStringList {
            R"(config_key=/admin/config/external/actions|value={"name":"a","command":"c"}|error=setup.addExternalAction failed)" });
    EXPECT_EQ(loggedFields(4896),
        QStringList {
            R"(config_key=/admin/config/external/actions|value={"id":"1","name":"a","command":"c"}|error=setup.updateExternalAction failed)" });
    // A change time here would announce a change that never reached the table.
    EXPECT_TRUE(database->lastChangeTimes().isEmpty());
}

TEST_F(BaseConfigTest, SecretsAndConnectionTest)
{
    const QString name = QStringLiteral("xpqgx_fbul_nho");
    EXPECT_TRUE(database->getSecret(name).isNull());
    // A secret that is not there is logged once, in a record without fields.
    EXPECT_EQ(loggedFields(4366), QStringList { "" });

    EXPECT_TRUE(database->setSecret(name, "a2V5"));
    EXPECT_EQ(fake().calls("setup.setSecret")[0].arguments, (QVariantList { name, "a2V5" }));
    EXPECT_EQ(database->getSecret(name), QStringLiteral("a2V5"));
    EXPECT_EQ(database->getSecret(name), QStringLiteral("a2V5"));
    // One read before the secret was set and two after it, each with a command of its own.
    EXPECT_EQ(fake().calls("setup.getSecret").size(), 3) << "secrets are never cached";
    EXPECT_EQ(fake().calls("setup.getSecret")[0].arguments, QVariantList { name });
    EXPECT_TRUE(database->testDbConnection());

    table.setAnswer("setup.getSecret", Answer::Failure);
    table.setAnswer("setup.setSecret", Answer::Failure);
    table.setAnswer("setup.testDbConnection", Answer::Failure);
    // Null again, as for a secret that is not there. The two cases differ only in the log: 4365
    // with the error here, 4366 without fields above.
    EXPECT_TRUE(database->getSecret(name).isNull());
    EXPECT_FALSE(database->setSecret(name, "b3RoZXIta2V5"));
    EXPECT_FALSE(database->testDbConnection());
    // The failed write must leave the earlier value in place.
    EXPECT_EQ(table.secret(name), QStringLiteral("a2V5"));
    EXPECT_EQ(loggedFields(4365), QStringList { "error=setup.getSecret failed" });
    EXPECT_EQ(loggedFields(4367), QStringList { "error=setup.setSecret failed" });
    EXPECT_EQ(loggedFields(4369), QStringList { "error=setup.testDbConnection failed" });
    // The dump of the failed command names the secret, never its value.
    const QStringList dumps = loggedFields(4120);
    // One dump for each of the three failed commands: the read, the write and the connection test.
    ASSERT_EQ(dumps.size(), 3);
    const QString setDump = dumps.filter("setup.setSecret").value(0);
    EXPECT_TRUE(setDump.contains(name) && setDump.contains("***")) << setDump.toStdString();
    EXPECT_FALSE(dumps.join(' ').contains("b3RoZXIta2V5"));
}

} // namespace
