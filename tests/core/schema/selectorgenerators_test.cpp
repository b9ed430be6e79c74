/*
 * Checks the generators that fill selectors with certificates, asymmetric keys and external
 * scanners and actions, and compares the display name table with a data file. generated()
 * registers the generators with a new schema engine and picks one entry out of the finished
 * schema, so each read reflects the state of the managers and the store at that moment. The
 * fixture keeps the key manager alive across these reads, and the tests change what lies behind it
 * between them.
 */
#include "common/base/tripledescipher.h"
#include "common/rest/asymmetrickeymanager.h"
#include "common/rest/certmanager.h"
#include "common/rest/policyschema.h"
#include "common/rest/settingsfixture.h"
#include "common/schemaconfig/schemaconfig.h"
#include "core/schema/coreexternalitemgenerators.h"
#include "core/schema/coreschemaasymkeygenerator.h"
#include "core/schema/coreschemacertgenerator.h"
#include "core/schema/enginedisplaynames.h"
#include "fakes/fakeasymmetrickeys.h"
#include "tempdir.h"
#include "testcertificates.h"

#include <QFile>

namespace vek::test {
namespace {

const QString Secret = QStringLiteral("u6RjptzGoJwaKkaOWTqWRWvYG9U7W/BZ");

QVariantMap choices(const QVariantList &values, const QVariantList &labels)
{
    return { { "values", values }, { "labels", labels } };
}

// The four generators registered with a real engine, read the way the engine hands out the schema.
class SelectorGeneratorsTest : public StoreFixture
{
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        // The key table goes onto the fake before init, so the manager meets it already in place.
        keyTable.install(fake());
        keys = std::make_unique<rest::AsymmetricKeyManager>(Secret);
        keys->init(&manager);
    }
    void TearDown() override
    {
        fake().reset(); // no delivery may reach the key cache after it is gone
        // The key manager was initialised with the base fixture's manager, so it has to go before
        // the base tears down.
        keys.reset();
        StoreFixture::TearDown();
    }

    // All the generators are registered whichever key is read, so a call about keys or scanners
    // also hands the certificate generator a null manager, which it must cope with.
    QVariantMap generated(const QString &key, rest::CertManager *certs = nullptr)
    {
        schemaconfig::SchemaConfig engine(testPolicySchema(), QVariantMap(), nullptr);
        engine.setGenerator("cert_selector_values", new core::CoreSchemaCertGenerator(certs));
        engine.setGenerator("asymmetric_key_select_value", new core::CoreSchemaAsymKeyGenerator(keys.get()));
        engine.setGenerator("external_scanners", new core::CoreExternalScannerGenerator(nullptr, store.get()));
        engine.setGenerator("external_actions", new core::CoreExternalActionGenerator(nullptr, store.get()));
        return engine.schema(true).value("config").toMap().value(key).toMap();
    }

    FakeAsymmetricKeys keyTable;
    std::unique_ptr<rest::AsymmetricKeyManager> keys;
};

TEST_F(SelectorGeneratorsTest, CertificatesFollowNone)
{
    const QVariantList none { "None" };
    EXPECT_EQ(generated("cert_selector_values"), choices(none, none)) << "no manager";

    rest::CertManager certs;
    EXPECT_EQ(generated("cert_selector_values", &certs), choices(none, none)) << "no certificate";

    TempDir dir;
    const TestCertificates made = TestCertificates::make(dir.path());
    QVariantList list;
    // The names are configured in reverse: zeta comes first here but alpha comes first in the
    // result, so the list is sorted by name after None.
    for (const char *name : { "zeta", "alpha" })
        list.append(QVariantMap { { "name", name }, { "cert", made.certPath }, { "key", made.keyPath } });
    certs.onConfig("/admin/config/certs", { { "certs", list } });
    const QVariantList names { "None", "alpha", "zeta" };
    EXPECT_EQ(generated("cert_selector_values", &certs), choices(names, names));
}

TEST_F(SelectorGeneratorsTest, AsymmetricKeysFollowZeroAndTrackTheCache)
{
    EXPECT_EQ(generated("asymmetric_key_select_value"), choices({ quint64(0) }, { "None" }));

    TripleDesCipher cipher;
    // The cipher must use the same secret as the key manager in the fixture, because the private
    // keys are put into the table encrypted and the manager has to be able to read them.
    cipher.setKeyFromBase64(Secret);
    const QString privateKey = QString::fromLatin1(cipher.encryptString("pem").toBase64());
    // Key 9 is added before key 3, yet the expected list runs 0, 3, 9, so the order follows the id
    // and not the order of arrival.
    keyTable.putKey(9, "nine", privateKey, 0);
    keyTable.putKey(3, "three", privateKey, 0);
    // The keys were added after init, so the cache has to be told to read the table again.
    // Deliveries are asynchronous, which is why the test waits before it reads the selector.
    fake().notify("on_lost_connection");
    ASSERT_TRUE(fake().waitForDeliveries());
    const QVariantMap both = generated("asymmetric_key_select_value");
    EXPECT_EQ(both, choices({ quint64(0), quint64(3), quint64(9) }, { "None", "three", "nine" }));
    for (const QVariant &value : both.value("values").toList())
        EXPECT_EQ(value.typeId(), QMetaType::ULongLong);

    // Only the notice is sent; this test does not take key 3 out of keyTable. The selector follows
    // the cache, which drops the entry on the notice.
    fake().notify("on_asymmetric_key_deleted", R"({"asymmetric_key_id":3})");
    ASSERT_TRUE(fake().waitForDeliveries());
    EXPECT_EQ(generated("asymmetric_key_select_value"), choices({ quint64(0), quint64(9) }, { "None", "nine" }));
}

TEST_F(SelectorGeneratorsTest, ExternalItemsListEveryItemByHash)
{
    struct Row
    {
        const char *name;
        std::function<void(FakeSettingsTable &)> arrange;
        QVariantMap scanners;
        QVariantMap actions;
    } rows[] = {
        { "none configured", [](FakeSettingsTable &) {}, choices({}, {}), choices({}, {}) },
        { "an empty hash is listed",
            [](FakeSettingsTable &t) {
                t.addItem(FakeSettingsTable::Scanners, "first", "/bin/a", "a1");
                t.addItem(FakeSettingsTable::Scanners, "second", "/bin/b", "");
                t.addItem(FakeSettingsTable::Actions, "move", "/bin/mv", "c3");
            },
            choices({ "a1", "" }, { "first", "second" }), choices({ "c3" }, { "move" }) },
        { "unreadable setting",
            [](FakeSettingsTable &t) {
                t.addItem(FakeSettingsTable::Scanners, "first", "/bin/a", "a1");
                t.addItem(FakeSettingsTable::Actions, "move", "/bin/mv", "c3");
                // Only the query for actions fails. The scanners of the same row must still be
                // listed, so one setting's failure does not empty the other.
                t.setAnswer("setup.fetchExternalActions", FakeSettingsTable::Answer::Failure);
            },
            choices({ "a1" }, { "first" }), choices({}, {}) },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        table.clear();
        // Clearing the table is not enough, since the database may still hold what the previous
        // row read. Both settings are invalidated before the new row is arranged and read.
        database->invalidate(FakeSettingsTable::Scanners);
        database->invalidate(FakeSettingsTable::Actions);
        row.arrange(table);
        EXPECT_EQ(generated("external_scanners"), row.scanners);
        EXPECT_EQ(generated("external_actions"), row.actions);
    }
}

TEST(EngineDisplayNames, MatchTheTable)
{
    QFile file(VEK_SCHEMACONFIG_TEST_DATA "/enginedisplaynames.tsv");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
    QMap<QString, QString> expected;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QList<QByteArray> columns = line.split('\t');
        // Lines without exactly one tab are passed over, such as the empty piece that split leaves
        // after a final newline.
        if (columns.size() == 2)
            expected.insert(QString::fromUtf8(columns[0]), QString::fromUtf8(columns[1]));
    }
    // QMap keeps one entry per key, so a duplicate or malformed line in the file would show up as
    // a count below 52.
    EXPECT_EQ(expected.size(), 52);
    EXPECT_EQ(core::EngineDisplayNames, expected);
}

} // namespace
} // namespace vek::test
