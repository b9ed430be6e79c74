#include "common/base/extensionmanager.h"
#include "common/base/sanitizerannotations.h"
#include "common/base/tripledescipher.h"
#include "common/config/coreconfigloader.h"
#include "common/log/log.h"
#include "common/rest/asymmetrickeymanager.h"
#include "fakes/fakeasymmetrickeys.h"
#include "fakes/fakedbpg.h"
#include "fakes/recordingoutput.h"
#include "inifile.h"
#include "tempdir.h"
#include "waituntil.h"

#include <QReadLocker>
#include <QSettings>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace vek::rest {

class AsymmetricKeyManagerTestAccess
{
public:
    static QMap<quint64, AsymmetricKey> keys(const AsymmetricKeyManager &manager)
    {
        QReadLocker locker(&manager.m_lock);
        const SanitizerLockScope scope(&manager.m_lock);
        return manager.m_keys;
    }
};

} // namespace vek::rest

namespace vek::test {
namespace {

using rest::AsymmetricKey;
using rest::AsymmetricKeyManager;
using rest::AsymmetricKeyManagerTestAccess;

// The key under which earlier releases stored the private keys; stored rows must keep decrypting.
const QString BuiltInSecret = QStringLiteral("zgCXpKOgXjzyUMI2abIs9uwgGgq9Z1lW");
const QString OtherSecret = QStringLiteral("u6GqnhmEtMaeCzcFEAbOKRdEE0H9S/TP");
const QString Inserted = QStringLiteral("on_asymmetric_key_inserted");
const QString Deleted = QStringLiteral("on_asymmetric_key_deleted");

QString pem(const QString &name)
{
    return QStringLiteral("-----BEGIN PRIVATE KEY-----\n%1\n-----END PRIVATE KEY-----\n").arg(name);
}

// A private key as the module stores it: encrypted under the secret, then Base64.
QString encrypted(const QString &plain, const QString &secret = BuiltInSecret)
{
    TripleDesCipher cipher;
    cipher.setKeyFromBase64(secret);
    return QString::fromLatin1(cipher.encryptString(plain).toBase64());
}

QString idPayload(quint64 id)
{
    return QStringLiteral(R"({"asymmetric_key_id":%1})").arg(id);
}

QVariantMap selector(const QVariantList &ids, const QStringList &names)
{
    QVariantList values { QVariant::fromValue<quint64>(0) };
    for (const QVariant &id : ids)
        values.append(QVariant::fromValue<quint64>(id.toULongLong()));
    QVariantList labels { QStringLiteral("None") };
    for (const QString &name : names)
        labels.append(name);
    return { { "values", values }, { "labels", labels } };
}

class AsymmetricKeyManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        recorder = RecordingOutput::install(Log::Dump);
        fake().reset();
        table.install(fake());
        extensions.addModule("dbpg", FakeDbpg::libraryPath());
        extensions.setup({ { "dbpg", QVariantMap() } });
    }
    void TearDown() override
    {
        // No delivery may reach a manager that is gone.
        fake().reset();
        manager.reset();
        Log::Logger::instance()->removeAllOutputs();
    }

    // A fresh manager; the earlier one's bookings go first.
    void start(const QString &secret = BuiltInSecret)
    {
        fake().reset();
        manager.reset();
        table.install(fake());
        manager = std::make_unique<AsymmetricKeyManager>(secret);
        manager->init(&extensions);
    }

    // Keys 9 and 3, put in that order.
    void putNineAndThree()
    {
        table.putKey(9, "nine", encrypted(pem("nine")), 90);
        table.putKey(3, "three", encrypted(pem("three")), 30);
    }

    void deliver(const QString &event, const QString &payload)
    {
        fake().notify(event, payload);
        ASSERT_TRUE(fake().waitForDeliveries());
    }

    QMap<quint64, AsymmetricKey> cached() const { return AsymmetricKeyManagerTestAccess::keys(*manager); }

    QList<Log::log_info_ptr> logged(quint64 msgid)
    {
        EXPECT_TRUE(recorder->settle());
        return recorder->recordsWithId(msgid);
    }

    static FakeDbpg &fake() { return FakeDbpg::instance(); }

    RecordingOutput *recorder = nullptr;
    FakeAsymmetricKeys table;
    Extension::ExtensionManager extensions;
    std::unique_ptr<AsymmetricKeyManager> manager;
};

TEST_F(AsymmetricKeyManagerTest, LoadsEveryKeyDecryptedInIdOrder)
{
    putNineAndThree();
    table.putKey(4, "no private key", QString(), 0);
    manager = std::make_unique<AsymmetricKeyManager>(BuiltInSecret);
    EXPECT_EQ(manager->selectorValues(), selector({}, {})) << "empty until init";

    manager->init(&extensions);
    EXPECT_EQ(fake().bookedEvents(), (QStringList { Inserted, Deleted }));
    const QVariantMap values = manager->selectorValues();
    EXPECT_EQ(values, selector({ 3, 4, 9 }, { "three", "no private key", "nine" }));
    for (const QVariant &value : values.value("values").toList())
        EXPECT_EQ(value.typeId(), QMetaType::ULongLong);

    const QMap<quint64, AsymmetricKey> keys = cached();
    ASSERT_EQ(keys.size(), 3);
    EXPECT_EQ(keys[9].id, 9u);
    EXPECT_EQ(keys[9].privateKey, pem("nine"));
    EXPECT_EQ(keys[9].number, 90u);
    EXPECT_TRUE(keys[9].description.isEmpty());
    EXPECT_EQ(keys[3].privateKey, pem("three"));
    EXPECT_TRUE(keys[4].privateKey.isEmpty());
}

// The default of the core's setting opens the rows of earlier releases; a configured secret replaces it.
TEST_F(AsymmetricKeyManagerTest, TheSecretComesFromTheCoreSetting)
{
    struct Row
    {
        const char *name;
        std::vector<std::pair<QString, QString>> settings;
        QString storedUnder;
        bool opens;
    } rows[] = {
        { "default, rows of the built-in key", {}, BuiltInSecret, true },
        { "configured, rows of the configured key", { { "internal/asymmetric_key_secret", OtherSecret } }, OtherSecret,
            true },
        { "configured, rows of the built-in key", { { "internal/asymmetric_key_secret", OtherSecret } }, BuiltInSecret,
            false },
    };
    TempDir dir;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QString path = dir.writeFile("tarvex.ini", iniText(row.settings));
        QSettings source(path, QSettings::IniFormat);
        const core::CoreConfigLoader loader(&source, config::SourceKind::IniFile, path);
        table.putKey(1, "webhook", encrypted(pem("webhook"), row.storedUnder), 0);
        start(loader.asymmetricKeySecret());
        EXPECT_EQ(cached().value(1).privateKey == pem("webhook"), row.opens);
    }
    ASSERT_TRUE(recorder->settle());
    for (const auto &record : recorder->records()) {
        QString text = record->message;
        for (const auto &field : record->params)
            text += field.first + field.second;
        EXPECT_FALSE(text.contains(BuiltInSecret) || text.contains(OtherSecret)) << text.toStdString();
    }
}

// Each row starts from keys 3 and 9 cached, then changes the table behind the cache (3 renamed, 5 added,
// 9 gone) before the notification arrives.
TEST_F(AsymmetricKeyManagerTest, NotificationsKeepTheCacheInStep)
{
    const QVariantMap started = selector({ 3, 9 }, { "three", "nine" });
    struct Row
    {
        const char *name;
        QString event;
        QString payload;
        std::function<void(AsymmetricKeyManagerTest &)> arrange;
        QVariantMap expected;
        QList<quint64> fetchedIds; // the ids of "setup.getAsymmetricKeyById"
        quint64 logged = 0; // 0: none of 4521, 4522, 4531
        int times = 1; // a lost connection reaches each of the two bookings
    };
    const auto none = [](AsymmetricKeyManagerTest &) {};
    const auto failing = [](const char *command) {
        return [command](AsymmetricKeyManagerTest &) { fake().setFailure(command, -1, "connection reset"); };
    };
    const auto byIdAnswers = [](QVariantList rows) {
        return [rows](AsymmetricKeyManagerTest &) {
            fake().setHandler(
                "setup.getAsymmetricKeyById", [rows](const FakeDbpg::Call &) { return FakeDbpg::Reply::rows(rows); });
        };
    };
    const Row rows[] = {
        { "inserted, new id", Inserted, idPayload(5), none, selector({ 3, 5, 9 }, { "three", "five", "nine" }), { 5 } },
        { "inserted, cached id replaced", Inserted, idPayload(3), none, selector({ 3, 9 }, { "three v2", "nine" }),
            { 3 } },
        { "inserted, fetch fails", Inserted, idPayload(5), failing("setup.getAsymmetricKeyById"), started, { 5 },
            4522 },
        { "inserted, no row", Inserted, idPayload(7), none, started, { 7 } },
        { "inserted, empty row", Inserted, idPayload(5), byIdAnswers({ QVariant(QVariantList()) }), started, { 5 } },
        { "inserted, short row", Inserted, idPayload(5), byIdAnswers({ QVariant(QVariantList { 5, "five", "" }) }),
            started, { 5 } },
        { "inserted, no id in the payload", Inserted, "{}", none, started, { 0 } },
        { "inserted, payload not JSON", Inserted, "five", none, started, { 0 } },
        { "inserted, empty payload", Inserted, "", none, started, {}, 4531 },
        { "deleted, cached id", Deleted, idPayload(9), none, selector({ 3 }, { "three" }), {} },
        { "deleted, id not cached", Deleted, idPayload(7), none, started, {} },
        { "deleted, empty payload", Deleted, "", none, started, {}, 4531 },
        { "lost connection reloads all", "on_lost_connection", "", none, selector({ 3, 5 }, { "three v2", "five" }),
            {} },
        { "lost connection, reload fails", "on_lost_connection", "", failing("setup.getAllAsymmetricKeys"), started, {},
            4521, 2 },
        { "another event", "on_config_changed", idPayload(5), none, started, {} },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        table.clear();
        putNineAndThree();
        start();
        ASSERT_EQ(manager->selectorValues(), started);
        table.putKey(3, "three v2", encrypted(pem("three v2")), 31);
        table.putKey(5, "five", encrypted(pem("five")), 50);
        table.removeRow(9);
        row.arrange(*this);
        recorder->clear();

        deliver(row.event, row.payload);
        EXPECT_EQ(manager->selectorValues(), row.expected);
        QList<quint64> fetched;
        for (const FakeDbpg::Call &call : fake().calls("setup.getAsymmetricKeyById")) {
            EXPECT_EQ(call.arguments.value(0).typeId(), QMetaType::ULongLong);
            fetched.append(call.arguments.value(0).toULongLong());
        }
        EXPECT_EQ(fetched, row.fetchedIds);
        for (quint64 id : { 4521, 4522, 4531 })
            EXPECT_EQ(logged(id).size(), id == row.logged ? row.times : 0) << id;
        if (row.logged == 4531) {
            EXPECT_EQ(RecordingOutput::field(*logged(4531).value(0), "event"), row.event);
        }
        if (row.logged == 4521 || row.logged == 4522) {
            const auto record = logged(row.logged).value(0);
            EXPECT_EQ(RecordingOutput::field(*record, "error"), "connection reset");
            EXPECT_EQ(record->category, "common.db");
        }
    }
    EXPECT_EQ(cached().value(3).privateKey, pem("three")) << "the last row's cache is the started one";
}

// Notifications delivered on the module's thread while another thread reads the selector: every answer is
// a whole cache state, and the last one follows the last notification.
TEST_F(AsymmetricKeyManagerTest, NotificationsRaceTheSelectorCleanly)
{
    putNineAndThree();
    start();
    for (quint64 id = 10; id < 40; ++id)
        table.putKey(id, QStringLiteral("key %1").arg(id), encrypted(pem("k")), id);
    std::atomic<bool> done { false };
    std::atomic<int> torn { 0 };
    std::thread reader([&] {
        while (!done) {
            const QVariantMap values = manager->selectorValues();
            if (values.value("values").toList().size() != values.value("labels").toList().size())
                ++torn;
        }
    });
    runWithDeadline(
        "notifications",
        [&] {
            for (quint64 id = 10; id < 40; ++id) {
                fake().notify(Inserted, idPayload(id));
                if (id % 3 == 0)
                    fake().notify(Deleted, idPayload(id - 1));
            }
            fake().notify("on_lost_connection");
            fake().notify(Deleted, idPayload(9));
            ASSERT_TRUE(fake().waitForDeliveries());
        },
        30000);
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    const QVariantList values = manager->selectorValues().value("values").toList();
    EXPECT_EQ(values.size(), 1 + 31) << "3 and 10 to 39 after the reload, 9 deleted last";
    EXPECT_EQ(values.value(1).toULongLong(), 3u);
    EXPECT_EQ(values.value(31).toULongLong(), 39u);
}

} // namespace
} // namespace vek::test
