/*
 * Drives UserDirectoryFeature against fake settings and directory tables, from its first set-up
 * through adds, updates, reads and change notifications. A directory is listed or counted when its
 * id is in the order value stored under OrderPath. The fixture owns the tables, the settings cache
 * and a data directory for the key file; a second feature over the same tables plays a later start
 * or another instance. firstSetup runs before a feature is used, and the fake is reset before a
 * feature that receives notifications is destroyed. The threaded tests hold one add or reload open
 * while another add runs, then look for lost ids.
 */
#include "common/base/exception.h"
#include "common/rest/userdirectoryfeature.h"
#include "fakes/fakesetupdirectories.h"
#include "jsontext.h"
#include "settingsfixture.h"
#include "tempdir.h"
#include "waituntil.h"

#include <QFile>
#include <QProcess>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vek::test {
namespace {

using rest::UserDirectory;
using rest::UserDirectoryFeature;
using Row = FakeSetupDirectories::DirectoryRow;

// The value stored here is a JSON array of directory ids in listing order, such as "[1,2]".
const QString OrderPath = QString::fromLatin1(UserDirectoryFeature::OrderPath);

// Name and password go into the JSON text unescaped, so they must hold no quotes or backslashes.
// The name comes back in upper case, "corp" as "CORP".
UserDirectory ldapDirectory(const QString &name, const QString &password)
{
    // The two-argument arg() fills both places in one pass, so a "%2" within the name would not be
    // replaced. The bytes behind qPrintable live until the whole expression ends, long enough for
    // json.
    return UserDirectory::fromLdapJson(json(qPrintable(QStringLiteral(
        R"({"name": "%1", "type": "LDAP", "servers": [{"host": "h", "port": 389, "encryption": "None"}],
            "bind": {"user": "cn=reader", "password": "%2"}, "user_base_dn": "u", "group_base_dn": "g"})")
                                                           .arg(name, password))));
}

QStringList names(const QList<UserDirectory> &directories)
{
    QStringList list;
    for (const UserDirectory &directory : directories)
        list.append(directory.name);
    return list;
}

// The directory feature of one server instance over the fake settings and directory tables, with its key
// file in a data directory of its own.
class UserDirectoryFeatureTest : public SettingsFixture
{
protected:
    // The feature is created but not set up, so that a test can first place hooks or call
    // notifyChangesOf.
    void SetUp() override
    {
        SettingsFixture::SetUp();
        directories.install(fake());
        feature = std::make_unique<UserDirectoryFeature>(nullptr, data.path());
    }
    void TearDown() override
    {
        // Deliveries in progress reach the features; they end before the features go.
        fake().reset();
        // Goes before the base fixture is torn down, because firstSetup gave it pointers to that
        // fixture's manager and cache.
        feature.reset();
        SettingsFixture::TearDown();
    }

    void setUpFeature() { feature->firstSetup(&manager, database.get(), nullptr); }

    // A later start: "_/first_setup" is set.
    void markSetUp()
    {
        table.setShared("_/first_setup", "{}");
        // setShared writes to the table behind the cache, so a value cached earlier has to be
        // dropped for firstSetup to see the marker.
        database->invalidate("_/first_setup");
    }

    // Reads the row itself, past the feature, so encrypted fields show as stored.
    QVariantMap storedDetails(quint64 id) { return json(directories.row(id).details.toUtf8()); }

    // Another server instance over the same tables, with a settings cache and a key file of its own.
    struct OtherInstance
    {
        explicit OtherInstance(ManualClock *clock)
            : database(clock)
        {
        }
        // Declared before the feature because members are destroyed in reverse order: the feature
        // goes first, then its data directory and its cache.
        rest::BaseConfig database;
        TempDir data;
        UserDirectoryFeature feature { nullptr, data.path() };
    };
    // The other instance after a later start.
    std::unique_ptr<OtherInstance> startOther()
    {
        auto other = std::make_unique<OtherInstance>(&clock);
        other->database.init(&manager);
        // Without the marker the other instance would take this for a first start and create the
        // default directories again. setUpFeature has to come before startOther, so that there is
        // an order to read.
        markSetUp();
        other->feature.firstSetup(&manager, &other->database, nullptr);
        return other;
    }

    TempDir data;
    FakeSetupDirectories directories;
    std::unique_ptr<UserDirectoryFeature> feature;
};

TEST_F(UserDirectoryFeatureTest, FirstStartCreatesTheLocalAndTheSystemDirectoryOnce)
{
    setUpFeature();
    EXPECT_EQ(table.shared(OrderPath), "[1,2]");
    const auto system = fake().calls("setup.createSystemDirectory");
    ASSERT_EQ(system.size(), 1);
    EXPECT_EQ(system.at(0).arguments.value(0), "Local");
    EXPECT_EQ(system.at(0).arguments.value(1), R"({"lockout_attempts":0,"lockout_timeout":0})");
    // The value has to be sent as an unsigned char; toUInt alone would accept other integer types
    // too.
    EXPECT_EQ(system.at(0).arguments.value(2).typeId(), QMetaType::UChar);
    EXPECT_EQ(system.at(0).arguments.value(2).toUInt(), 2u);
    const QVariantList listed = feature->list(rest::DIRECTORY);
    ASSERT_EQ(listed.size(), 2);
    EXPECT_EQ(compact(listed.at(0).toMap()),
        R"({"enabled":true,"id":1,"lockout_attempts":3,"lockout_timeout":5,"name":"LOCAL","type":"Local"})");
    EXPECT_EQ(listed.at(1).toMap().value("name"), "SYSTEM");
    EXPECT_EQ(fake().bookedEvents(), QStringList { "on_param_changed" });

    markSetUp();
    // Same tables, same key file, marker set: a restart that must read the order and create
    // nothing.
    UserDirectoryFeature second(nullptr, data.path());
    second.firstSetup(&manager, database.get(), nullptr);
    EXPECT_EQ(directories.rows().size(), 2) << "nothing created again";
    EXPECT_EQ(table.shared(OrderPath), "[1,2]");
    EXPECT_EQ(names(second.listAllDirectories()), (QStringList { "LOCAL", "SYSTEM" }));
}

TEST_F(UserDirectoryFeatureTest, SecretFieldsAreStoredAsBase64CiphertextAndReadBackAsGiven)
{
    setUpFeature();
    QString error;
    const quint64 ldap = feature->addDirectory(ldapDirectory("corp", "s3cret pass"), error);
    const quint64 anonymous = feature->addDirectory(ldapDirectory("anon", ""), error);
    const quint64 oidc = feature->addDirectory(UserDirectory::fromOidcJson(json(R"({"name": "Idp",
        "idp": {"issuer": "https://idp/x"},
        "sp": {"client_id": "client", "client_secret": "abcdefghijkl", "login_url": "https://sp/in", "scope": "s"}})")),
        error);
    const quint64 saml = feature->addDirectory(UserDirectory::fromSamlJson(json(R"({"name": "Saml",
        "sp": {"private_key": "-----KEY-----", "login_url": "https://sp/saml", "entity_id": "e"}})")),
        error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();

    const QByteArray key = data.readFile("config.db.sqlite.key");
    ASSERT_EQ(key.size(), 24);
    // Decrypted independently of our cipher: Triple-DES, CFB with 8-bit feedback, the key's first 8 bytes as IV.
    const auto opensslDecrypt = [&key](const QString &base64) {
        QProcess openssl;
        openssl.start("openssl",
            { "enc", "-d", "-des-ede3-cfb8", "-a", "-A", "-K", QString::fromLatin1(key.toHex()), "-iv",
                QString::fromLatin1(key.left(8).toHex()) });
        openssl.write(base64.toLatin1() + "\n");
        // openssl reads to the end of its input; with the channel left open it would keep waiting
        // until the ten seconds below run out.
        openssl.closeWriteChannel();
        EXPECT_TRUE(openssl.waitForFinished(10000));
        EXPECT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();
        return QString::fromUtf8(openssl.readAllStandardOutput());
    };
    const struct
    {
        const char *name;
        quint64 id;
        const char *map; // "" for the details, else the key of the map inside them
        const char *field;
        QString clear; // null: stored unchanged
        QVariant stored;
    } rows[] = {
        { "LDAP password", ldap, "", "password", "s3cret pass", {} },
        { "empty password", anonymous, "", "password", QString(), "" },
        { "OIDC client id", oidc, "sp", "client_id", "client", {} },
        { "OIDC client secret", oidc, "sp", "client_secret", "abcdefghijkl", {} },
        { "OIDC login URL", oidc, "sp", "login_url", "https://sp/in", {} },
        { "OIDC other sp entry", oidc, "sp", "scope", QString(), "s" },
        { "OIDC idp", oidc, "", "idp", QString(), QVariantMap { { "issuer", "https://idp/x" } } },
        { "SAML private key", saml, "sp", "private_key", "-----KEY-----", {} },
        { "SAML login URL", saml, "sp", "login_url", "https://sp/saml", {} },
        { "SAML entity id", saml, "sp", "entity_id", QString(), "e" },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QVariantMap details = storedDetails(row.id);
        // An empty map name starts with its terminating zero, so the field is then taken from the
        // details themselves.
        const QVariantMap holder = *row.map ? details.value(row.map).toMap() : details;
        const QVariant stored = holder.value(row.field);
        // isNull, not isEmpty, chooses the branch. The empty-password row therefore gives a null
        // text here and expects "" in `stored`.
        if (row.clear.isNull()) {
            EXPECT_EQ(stored, row.stored);
        } else {
            EXPECT_NE(stored.toString(), row.clear);
            // With 8-bit feedback each byte becomes one byte without padding, so the 11 bytes of
            // "s3cret pass" are still 11 once base64 is undone.
            EXPECT_EQ(QByteArray::fromBase64(stored.toString().toLatin1()).size(), row.clear.toUtf8().size());
            EXPECT_EQ(opensslDecrypt(stored.toString()), row.clear);
        }
        UserDirectory read;
        ASSERT_TRUE(feature->getDirectoryById(read, row.id));
        const QVariantMap readHolder = *row.map ? read.details.value(row.map).toMap() : read.details;
        EXPECT_EQ(readHolder.value(row.field), row.clear.isNull() ? row.stored : QVariant(row.clear));
    }
    // The answers mask what the record reads in clear.
    EXPECT_EQ(feature->get(rest::DIRECTORY, oidc).value("sp").toMap().value("client_secret"), "************");
    EXPECT_FALSE(feature->get(rest::DIRECTORY, ldap).value("bind").toMap().contains("password"));

    // Changes are stored encrypted too.
    UserDirectory changed;
    // Read through the feature, so the change starts from decrypted details and the update has to
    // encrypt them afresh.
    ASSERT_TRUE(feature->getDirectoryById(changed, ldap));
    UserDirectory::modifyLdap(json(R"({"bind": {"user": "cn=reader", "password": "n3w"}})"), changed);
    ASSERT_TRUE(feature->updateDirectory(changed, error)) << error.toStdString();
    EXPECT_EQ(opensslDecrypt(storedDetails(ldap).value("password").toString()), "n3w");
}

TEST_F(UserDirectoryFeatureTest, ASecondInstanceDecryptsWithTheSharedKey)
{
    setUpFeature();
    QString error;
    const quint64 id = feature->addDirectory(ldapDirectory("corp", "s3cret"), error);
    // An empty data directory, so the key cannot come from the first instance's file; it has to
    // arrive through the tables and the cache that the two share.
    TempDir otherData;
    UserDirectoryFeature other(nullptr, otherData.path());
    other.firstSetup(&manager, database.get(), nullptr);
    UserDirectory read;
    ASSERT_TRUE(other.getDirectoryById(read, id));
    EXPECT_EQ(read.details.value("password"), "s3cret");
}

TEST_F(UserDirectoryFeatureTest, OnlyTheOrderListDecidesWhatIsListedAndCounted)
{
    setUpFeature();
    const QString roleDetails
        = R"({"allow_local_user":false,"role":{"option":"default role","details":{"default":7}}})";
    // Put into the table alone, not into the order list. It uses role 7 like the listed directory,
    // so a count of 2 would mean that the order was ignored.
    const quint64 outside = directories.addRow({ 0, "OUTSIDE", "OpenID Connect (OIDC)", 1, true, roleDetails });
    QString error;
    // mid(1) cuts the opening brace of roleDetails, so that its fields continue the object begun
    // with the name.
    const quint64 listed = feature->addDirectory(
        UserDirectory::fromOidcJson(json(qPrintable("{\"name\": \"in\"," + roleDetails.mid(1)))), error);
    // The name was given as "in" and fromOidcJson keeps the case, so the upper case arises on the
    // way into or out of storage.
    EXPECT_EQ(names(feature->listAllDirectories()), (QStringList { "LOCAL", "SYSTEM", "IN" }));
    EXPECT_EQ(feature->countDirectoriesUsingRole(7), 1u);
    UserDirectory found;
    EXPECT_TRUE(feature->getDirectoryById(found, outside));
    EXPECT_EQ(found.name, "OUTSIDE");
    EXPECT_EQ(feature->list(rest::DIRECTORY).size(), 3);

    // A stored order value that is not an array lists nothing.
    table.setShared(OrderPath, "{}");
    markSetUp();
    database->invalidate(OrderPath);
    // A new feature, because the first one keeps the list it has already loaded; firstSetup reads
    // the order anew.
    UserDirectoryFeature second(nullptr, data.path());
    second.firstSetup(&manager, database.get(), nullptr);
    EXPECT_TRUE(second.listAllDirectories().isEmpty());
    EXPECT_TRUE(second.getDirectoryById(found, listed));
}

// Of the three directories added, the disabled one has the lowest id, the enabled SAML one comes
// next and another enabled one last. Picking by lowest id alone, or taking the last enabled one,
// gives a wrong answer.
TEST_F(UserDirectoryFeatureTest, TheActiveDirectoryIsTheEnabledSingleSignOnDirectoryOfLowestId)
{
    setUpFeature();
    QString error;
    feature->addDirectory(UserDirectory::fromOidcJson(json(R"({"name": "off"})")), error);
    const quint64 saml = feature->addDirectory(
        UserDirectory::fromSamlJson(json(R"({"name": "on", "enabled": true, "sp": {"private_key": "k"}})")), error);
    feature->addDirectory(UserDirectory::fromOidcJson(json(R"({"name": "later", "enabled": true})")), error);
    UserDirectory active;
    ASSERT_TRUE(feature->getActiveDirectory(active));
    EXPECT_EQ(active.id, saml);
    EXPECT_EQ(active.details.value("sp").toMap().value("private_key"), "k");
    const QVariantList arguments = fake().calls("setup.getActiveDirectory").value(0).arguments;
    ASSERT_EQ(arguments.size(), 3);
    EXPECT_EQ(arguments.at(0).typeId(), QMetaType::UChar);
    EXPECT_EQ(arguments.at(1).typeId(), QMetaType::UChar);
    EXPECT_EQ(arguments.at(1).toUInt(), 1u);
    // The type names go to the command as one text, each quoted and separated by a comma.
    EXPECT_EQ(arguments.at(2), "'OpenID Connect (OIDC)','Security Assertion Markup Language (SAML)'");
}

// Role 7 counts in two shapes: as details.default under "default role", or in one of the role_ids
// lists under "role mapping", as a number or as text. The shape has to fit the option, and the
// type has to be OIDC or SAML: the same details in an LDAP or Local row count nothing.
TEST_F(UserDirectoryFeatureTest, DirectoriesUsingARole)
{
    setUpFeature();
    const struct
    {
        const char *name;
        const char *type;
        const char *details;
        bool counts;
    } rows[] = {
        { "default role", "OpenID Connect (OIDC)", R"({"role":{"option":"default role","details":{"default":7}}})",
            true },
        { "default role as text", "Security Assertion Markup Language (SAML)",
            R"({"role":{"option":"default role","details":{"default":"7"}}})", true },
        { "another default role", "OpenID Connect (OIDC)",
            R"({"role":{"option":"default role","details":{"default":8}}})", false },
        { "default role with role ids", "OpenID Connect (OIDC)",
            R"({"role":{"option":"default role","details":[{"values":[{"role_ids":[7]}]}]}})", false },
        { "role mapping", "Security Assertion Markup Language (SAML)",
            R"({"role":{"option":"role mapping","details":[{"values":[{"role_ids":[3]},{"role_ids":["2","7"]}]}]}})",
            true },
        { "role mapping without the role", "OpenID Connect (OIDC)",
            R"({"role":{"option":"role mapping","details":[{"values":[{"role_ids":[3]}]}],"default":7}})", false },
        { "other option", "OpenID Connect (OIDC)", R"({"role":{"option":"x","details":{"default":7}}})", false },
        { "LDAP with role details", "LDAP", R"({"role":{"option":"default role","details":{"default":7}}})", false },
        { "Local with role details", "Local", R"({"role":{"option":"default role","details":{"default":7}}})", false },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Directories of earlier rounds stay in the table, but the order written next names just
        // the new id after 1 and 2, so the count is 0 or 1.
        const quint64 id = directories.addRow({ 0, "D", row.type, 1, true, row.details });
        // Listed only through the order list.
        table.setShared(OrderPath, QStringLiteral("[1,2,%1]").arg(id));
        database->invalidate(OrderPath);
        markSetUp();
        UserDirectoryFeature reader(nullptr, data.path());
        reader.firstSetup(&manager, database.get(), nullptr);
        EXPECT_EQ(reader.countDirectoriesUsingRole(7), row.counts ? 1u : 0u);
    }
}

TEST_F(UserDirectoryFeatureTest, ChangeNotifications)
{
    // Comes before the set-up, so that the feature's own first writes are announced as well.
    table.notifyChangesOf(OrderPath);
    // The first set-up's write of the order is announced before it returns. The wait only ends early if
    // the announcement is handled before the write's time is known here.
    table.setHook("setup.addSharedParameter", [] { fake().waitForDeliveries(500); });
    setUpFeature();
    ASSERT_TRUE(fake().waitForDeliveries());
    EXPECT_TRUE(logged(4297).isEmpty()) << "own writes of the first set-up";
    recorder->clear();
    // The time of this cache's own last write. A notice with the same time is taken for its own
    // and ignored; own + 1 passes for another instance's write.
    const qint64 own = database->lastChangeTimes().value(OrderPath);
    const auto payload = [](const QString &key, qint64 time) {
        return QStringLiteral(R"({"key":"%1","last_time":%2})").arg(key).arg(time);
    };
    // Another instance's write reloads the list and drops the cached value, so "[1]" leaves LOCAL
    // alone. A lost connection drops the cache but keeps the loaded list. A notice for another
    // key, for another event or without a payload changes neither, though the missing payload is
    // logged as 4296.
    const struct
    {
        const char *name;
        const char *event;
        QString payload;
        QStringList listed; // after the delivery, with "[1]" stored behind the cache
        // Told by a new fetch: "[1]" comes from the table, "[1,2]" from a cache that was kept.
        bool cacheDropped;
        quint64 logged; // 0: none of 4296 and 4297
    } rows[] = {
        { "own write", "on_param_changed", payload(OrderPath, own), { "LOCAL", "SYSTEM" }, false, 0 },
        { "another instance's write", "on_param_changed", payload(OrderPath, own + 1), { "LOCAL" }, true, 4297 },
        { "another key", "on_param_changed", payload("/admin/config/session", own + 1), { "LOCAL", "SYSTEM" }, false,
            0 },
        { "no payload", "on_param_changed", QString(), { "LOCAL", "SYSTEM" }, false, 4296 },
        { "lost connection", "on_lost_connection", QString(), { "LOCAL", "SYSTEM" }, true, 0 },
        { "another event", "on_config_changed", payload(OrderPath, own + 1), { "LOCAL", "SYSTEM" }, false, 0 },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // A started feature with the list and the cache in step, then the stored value changed behind the cache.
        fake().reset();
        // Both tables are installed again after the reset, and the order is put back, since the
        // round before left "[1]" in the table.
        table.install(fake());
        directories.install(fake());
        table.setShared(OrderPath, "[1,2]");
        database->invalidate(OrderPath);
        markSetUp();
        feature = std::make_unique<UserDirectoryFeature>(nullptr, data.path());
        feature->firstSetup(&manager, database.get(), nullptr);
        // This fetch puts "[1,2]" into the cache; the write after it reaches just the table, which
        // makes a stale cache visible.
        EXPECT_EQ(database->fetchParameter(OrderPath), "[1,2]");
        table.setShared(OrderPath, "[1]");
        recorder->clear();

        fake().notify(row.event, row.payload);
        ASSERT_TRUE(fake().waitForDeliveries());
        EXPECT_EQ(names(feature->listAllDirectories()), row.listed);
        EXPECT_EQ(database->fetchParameter(OrderPath), row.cacheDropped ? "[1]" : "[1,2]");
        EXPECT_EQ(logged(4296).size(), row.logged == 4296 ? 1 : 0);
        EXPECT_EQ(logged(4297).size(), row.logged == 4297 ? 1 : 0);
    }
}

TEST_F(UserDirectoryFeatureTest, AnotherInstancesAddIsListedHere)
{
    table.notifyChangesOf(OrderPath);
    setUpFeature();
    const std::unique_ptr<OtherInstance> other = startOther();
    // Both instances share this clock. Without the step the other's write could bear the time of
    // our own last write and be ignored as ours.
    clock.advanceMs(1);
    QString error;
    other->feature.addDirectory(ldapDirectory("corp", "pw"), error);
    ASSERT_TRUE(fake().waitForDeliveries());
    EXPECT_EQ(names(feature->listAllDirectories()), (QStringList { "LOCAL", "SYSTEM", "CORP" }));
    // The password was encrypted by the other instance, which has a data directory of its own, and
    // is read in clear here.
    EXPECT_EQ(feature->listAllDirectories().value(2).details.value("password"), "pw");
    fake().reset(); // no delivery may reach `other` after it is gone
}

TEST_F(UserDirectoryFeatureTest, AnAddDuringAnotherAddsSaveIsNotLost)
{
    setUpFeature();
    // The order value's save of the first add lets a second add run before its own write lands.
    std::mutex mutex;
    std::condition_variable saved;
    int saves = 0;
    // Lets just one save of the order open the gap; the second add's save finds it false and goes
    // straight to the write.
    bool armed = true;
    std::thread second;
    fake().setHandler("setup.updateSharedParameter", [&](const FakeDbpg::Call &call) {
        const QVariantList &a = call.arguments;
        std::unique_lock<std::mutex> lock(mutex);
        if (armed && a.value(0) == OrderPath) {
            armed = false;
            // Released while the second add starts, since its save needs the same mutex in this
            // handler.
            lock.unlock();
            second = std::thread([this] {
                QString error;
                feature->addDirectory(ldapDirectory("second", "pw"), error);
            });
            lock.lock();
            // The second save cannot land while the first is under way; the wait only ends early if it does.
            saved.wait_for(lock, std::chrono::milliseconds(500), [&saves] { return saves > 0; });
        }
        // A save writes with the lock held, so the two are stored one after the other.
        table.setShared(a.value(0).toString(), a.value(1).toString(), a.value(2).toLongLong());
        ++saves;
        saved.notify_all();
        return FakeDbpg::Reply::rows({ QVariant(QVariantList { 1 }) });
    });
    // Two adds that block each other would hang the test run; the deadline turns that into a
    // failure.
    runWithDeadline("two adds", [&] {
        QString error;
        feature->addDirectory(ldapDirectory("first", "pw"), error);
        second.join();
    });
    // Had both adds started from [1,2], the later save would have dropped the other's id and left
    // [1,2,3] or [1,2,4].
    EXPECT_EQ(table.shared(OrderPath), "[1,2,3,4]");
}

TEST_F(UserDirectoryFeatureTest, AnAddDuringTheReloadAfterAnotherInstancesAddIsNotLost)
{
    setUpFeature();
    const std::unique_ptr<OtherInstance> other = startOther();
    // Comes after both set-ups, so that their writes cause no reload here.
    table.notifyChangesOf(OrderPath);
    // The reload after the other instance's add has read the order when an add of our own runs. Its save
    // cannot land before that reload is done; the wait only ends early if it does.
    std::mutex mutex;
    std::condition_variable saved;
    bool ownSave = false;
    std::thread::id readOn;
    std::thread add;
    // Runs when the reload fetches the order. The save hook is set inside it, so the save that
    // caused the reload is not taken for our own.
    table.setHook("setup.fetchSharedParameter", [&] {
        readOn = std::this_thread::get_id();
        table.setHook("setup.updateSharedParameter", [&] {
            std::lock_guard<std::mutex> lock(mutex);
            ownSave = true;
            saved.notify_all();
        });
        add = std::thread([this] {
            QString error;
            feature->addDirectory(ldapDirectory("second", "pw"), error);
        });
        std::unique_lock<std::mutex> lock(mutex);
        saved.wait_for(lock, std::chrono::milliseconds(500), [&ownSave] { return ownSave; });
    });
    clock.advanceMs(1);
    runWithDeadline("an add during a reload", [&] {
        QString error;
        other->feature.addDirectory(ldapDirectory("corp", "pw"), error);
        EXPECT_TRUE(fake().waitForDeliveries());
        // If no fetch came, no thread was started and join would throw.
        if (add.joinable())
            add.join();
        // Our own add writes the order too, and its notice has to be handled before the list is
        // read.
        EXPECT_TRUE(fake().waitForDeliveries());
    });
    // Confirms that the hook caught the reload on the notifier thread and not some other fetch.
    EXPECT_EQ(readOn, fake().notifierThread());
    EXPECT_EQ(table.shared(OrderPath), "[1,2,3,4]");
    EXPECT_EQ(names(feature->listAllDirectories()), (QStringList { "LOCAL", "SYSTEM", "CORP", "SECOND" }));
    fake().reset(); // no delivery may reach `other` after it is gone
}

TEST_F(UserDirectoryFeatureTest, ConcurrentAddsAreAllListed)
{
    setUpFeature();
    runWithDeadline(
        "concurrent adds",
        [this] {
            std::vector<std::thread> threads;
            for (int t = 0; t < 8; ++t) {
                // t is captured by value, as the loop goes on changing it while the threads run.
                threads.emplace_back([this, t] {
                    for (int i = 0; i < 4; ++i) {
                        QString error;
                        feature->addDirectory(ldapDirectory(QStringLiteral("d%1-%2").arg(t).arg(i), "pw"), error);
                    }
                });
            }
            for (auto &thread : threads)
                thread.join();
        },
        30000);
    markSetUp();
    // Reads the saved order, so an id kept in memory but lost from the table would show.
    UserDirectoryFeature later(nullptr, data.path());
    later.firstSetup(&manager, database.get(), nullptr);
    // 8 threads with 4 adds each, plus the two default directories: 32 + 2 = 34.
    EXPECT_EQ(later.listAllDirectories().size(), 34);
}

TEST_F(UserDirectoryFeatureTest, FailuresAreLoggedAndLeaveTheOrderAlone)
{
    setUpFeature();
    const struct
    {
        const char *name;
        // Null leaves the fake tables to answer, for cases they produce on their own, such as a
        // name taken or an update of an id without a row.
        const char *command;
        int rc; // 0: the command answers no row
        // Returns whether the call got a result, so one table can hold calls with different return
        // types.
        std::function<bool(UserDirectoryFeature &, QString &)> operation;
        bool answer;
        QString error;
        quint64 logged;
        QString field; // "name=value" of the record's first field
    } rows[] = {
        { "listing fails", "setup.listAllDirectories", -1,
            [](UserDirectoryFeature &f, QString &) { return !f.listAllDirectories().isEmpty(); }, false, "", 1855,
            "error=boom" },
        { "listing finds nothing", "setup.listAllDirectories", 0,
            [](UserDirectoryFeature &f, QString &) { return !f.listAllDirectories().isEmpty(); }, false, "", 4028, "" },
        { "read by id fails", "setup.getDirectoryById", -1,
            [](UserDirectoryFeature &f, QString &) {
                UserDirectory d;
                return f.getDirectoryById(d, 1);
            },
            false, "", 4025, "error=boom" },
        { "no such id", "setup.getDirectoryById", 0,
            [](UserDirectoryFeature &f, QString &) {
                UserDirectory d;
                return f.getDirectoryById(d, 1);
            },
            false, "", 1856, "id=1" },
        { "id beyond 16 bits", nullptr, 0,
            [](UserDirectoryFeature &f, QString &) {
                UserDirectory d;
                // 65537 is 65536 + 1; cut to 16 bits it would read directory 1 instead of finding
                // nothing.
                return f.getDirectoryById(d, 65537);
            },
            false, "", 1856, "id=65537" },
        { "active directory fails", "setup.getActiveDirectory", -1,
            [](UserDirectoryFeature &f, QString &) {
                UserDirectory d;
                return f.getActiveDirectory(d);
            },
            false, "", 4027, "error=boom" },
        { "no active directory", "setup.getActiveDirectory", 0,
            [](UserDirectoryFeature &f, QString &) {
                UserDirectory d;
                return f.getActiveDirectory(d);
            },
            false, "", 3939, "" },
        { "add fails", "setup.addDirectory", -1,
            [](UserDirectoryFeature &f, QString &e) { return f.addDirectory(ldapDirectory("x", "p"), e) != 0; }, false,
            "INTERNAL", 4022, "error=INTERNAL" },
        { "add of a name taken", nullptr, 0,
            [](UserDirectoryFeature &f, QString &e) { return f.addDirectory(ldapDirectory("local", "p"), e) != 0; },
            false, "UNIQUE", 4022, "error=UNIQUE" },
        { "update fails", "setup.updateDirectory", -1,
            [](UserDirectoryFeature &f, QString &e) {
                UserDirectory d;
                // Just updateDirectory is set to fail, so this read still fills the record with
                // directory 1.
                f.getDirectoryById(d, 1);
                return f.updateDirectory(d, e);
            },
            false, "INTERNAL", 4024, "error=INTERNAL" },
        { "update changes no row", nullptr, 0,
            [](UserDirectoryFeature &f, QString &e) {
                UserDirectory d = ldapDirectory("gone", "p");
                d.id = 99;
                return f.updateDirectory(d, e);
            },
            false, "INTERNAL", 1857, "" },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the failure set by the row before; the feature and the contents of the tables
        // carry over.
        fake().reset();
        table.install(fake());
        directories.install(fake());
        if (row.command && row.rc < 0)
            fake().setFailure(row.command, row.rc, "boom");
        else if (row.command)
            fake().setRows(row.command, {});
        recorder->clear();
        QString error;
        EXPECT_EQ(row.operation(*feature, error), row.answer);
        // A failed add or update reaches the caller as INTERNAL; the text "boom" shows up in the
        // log records of the reading calls.
        EXPECT_EQ(error, row.error);
        const auto records = logged(row.logged);
        ASSERT_EQ(records.size(), 1);
        const QString first = records.at(0)->params.isEmpty()
            ? QString()
            : records.at(0)->params.at(0).first + "=" + records.at(0)->params.at(0).second;
        EXPECT_EQ(first, row.field);
        EXPECT_EQ(table.shared(OrderPath), "[1,2]");
    }
}

TEST_F(UserDirectoryFeatureTest, FailedDefaultDirectoriesAreLogged)
{
    const struct
    {
        const char *name;
        const char *command;
        bool fails; // else no row
        quint64 logged;
        // With one of the two defaults failing, the other gets id 1 and is listed alone, hence
        // "[1]" in all three rows.
        const char *order;
    } rows[] = {
        { "local directory refused", "setup.addDirectory", true, 1850, "[1]" },
        { "system directory refused", "setup.createSystemDirectory", true, 2737, "[1]" },
        { "system directory without id", "setup.createSystemDirectory", false, 4029, "[1]" },
    };
    // Each row needs tables without directories, or the first new id would not be 1. The vector
    // keeps them alive past the round that installed them.
    std::vector<std::unique_ptr<FakeSetupDirectories>> emptyTables;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        fake().reset();
        // Also removes the first_setup marker. The two invalidate calls below drop what the cache
        // still holds, so that the new feature takes this for a first start.
        table.clear();
        table.install(fake());
        emptyTables.push_back(std::make_unique<FakeSetupDirectories>());
        emptyTables.back()->install(fake());
        database->invalidate("_/first_setup");
        database->invalidate(OrderPath);
        if (row.fails)
            fake().setFailure(row.command, -1, "boom");
        else
            fake().setRows(row.command, {});
        recorder->clear();
        UserDirectoryFeature fresh(nullptr, data.path());
        fresh.firstSetup(&manager, database.get(), nullptr);
        EXPECT_EQ(logged(row.logged).size(), 1);
        EXPECT_EQ(table.shared(OrderPath), row.order);
    }
}

TEST_F(UserDirectoryFeatureTest, OtherEntityTypesAreRefused)
{
    setUpFeature();
    // Another entity type throws, whereas an unknown directory id just answers an empty map.
    EXPECT_THROW(feature->get(rest::USER, 1), vek::Exception);
    EXPECT_THROW(feature->list(rest::ROLE), vek::Exception);
    EXPECT_EQ(feature->get(rest::DIRECTORY, 99), QVariantMap());
    EXPECT_EQ(feature->get(rest::DIRECTORY, 1).value("name"), "LOCAL");
}

} // namespace
} // namespace vek::test
