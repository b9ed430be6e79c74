/*
 * Exercises ConfigFeature through a small subclass that keeps its entities in a map. The public
 * add, update and remove go through the overridden storage methods, and the tests compare the log
 * lines and audit records that result. The other half covers the field-encryption key: firstSetup
 * brings the key file and the secret published in the settings table together, and encrypt and
 * decrypt work only after that has succeeded. The fixture supplies the manager, database and store
 * that firstSetup needs.
 */
#include "common/base/exception.h"
#include "common/rest/configfeature.h"
#include "settingsfixture.h"
#include "tempdir.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <memory>

namespace {

using namespace vek::rest;
using Answer = vek::test::FakeSettingsTable::Answer;

// Entities in memory; a "zone_id" is resolved into the zone object of the JSON form, as real features do.
class TestFeature : public ConfigFeature
{
public:
    // The key path is a member of the base class, so it is assigned in the body, not in the
    // initialiser list. It has to be set before firstSetup, which reads or creates the file.
    explicit TestFeature(bool encryption = false, const QString &keyPath = QString())
        : m_encryption(encryption)
    {
        m_keyPath = keyPath;
    }

    using ConfigFeature::configDb;
    using ConfigFeature::database;

    QMap<quint64, QVariantMap> entities;
    // When set, add, update and remove throw before they touch the map; getEntity and listEntities
    // still answer.
    bool throwing = false;

protected:
    QVariantMap getEntity(EntityType, quint64 id) override { return entities.value(id); }
    bool removeEntity(EntityType, quint64 id, QString *error) override
    {
        check();
        // QMap::remove returns the number of entries removed, so 0 means that the id was not
        // stored.
        if (entities.remove(id) == 0) {
            *error = "NOTEXISTS";
            return false;
        }
        return true;
    }
    QVariantList listEntities(EntityType) override
    {
        QVariantList list;
        for (const QVariantMap &entity : std::as_const(entities))
            list.append(entity);
        return list;
    }
    quint64 addEntity(EntityType, const QVariantMap &data, QString *error) override
    {
        check();
        if (data.value("name") == QLatin1String("refuse")) {
            *error = "INVALID";
            return 0;
        }
        // The map is sorted by key, so the last key is the highest id: with only 5 stored, the
        // next is 6. Ids start at 1, which leaves 0 free to mean a refused add.
        const quint64 id = entities.isEmpty() ? 1 : entities.lastKey() + 1;
        entities.insert(id, resolved(data));
        return id;
    }
    bool updateEntity(EntityType, quint64 id, const QVariantMap &data, QString *) override
    {
        check();
        // The given fields are merged over the stored ones, so a partial update keeps the rest.
        // The result is resolved again because "zone" must follow a changed "zone_id": going from
        // "1" to "2" renames it to "zone 2".
        QVariantMap entity = entities.value(id);
        for (auto it = data.cbegin(); it != data.cend(); ++it)
            entity.insert(it.key(), it.value());
        entities.insert(id, resolved(entity));
        return true;
    }
    bool isEncryptionEnabled() const override { return m_encryption; }

private:
    void check() const
    {
        if (throwing)
            throw vek::Exception("storage gone");
    }
    // Takes a copy, which it may change and return. Without a "zone_id" the entity comes back as
    // it was, including a "zone" already in it.
    static QVariantMap resolved(QVariantMap entity)
    {
        const QString zone = entity.value("zone_id").toString();
        if (!zone.isEmpty())
            entity.insert("zone", QVariantMap { { "id", zone }, { "name", "zone " + zone } });
        return entity;
    }

    bool m_encryption;
};

class ConfigFeatureTest : public vek::test::StoreFixture
{
protected:
    // An exception from firstSetup passes through to the test and the feature is freed, so a test
    // that needs the object after a failure must build it itself.
    std::unique_ptr<TestFeature> makeFeature(bool encryption = false, const QString &keyPath = QString())
    {
        auto feature = std::make_unique<TestFeature>(encryption, keyPath);
        feature->firstSetup(&manager, database.get(), store.get());
        return feature;
    }

    QStringList logLines(quint64 msgid) { return loggedFields(msgid); }

    vek::test::TempDir tmp;
};

TEST_F(ConfigFeatureTest, OperationsForAUserAreLoggedAndAudited)
{
    auto feature = makeFeature();
    QString error;
    const quint64 id
        = feature->add(RULE, { { "name", "r1" }, { "description", "d" }, { "zone_id", "1" } }, &error, "admin");
    ASSERT_EQ(id, 1u);
    EXPECT_TRUE(feature->update(RULE, id, { { "description", "e" }, { "zone_id", "2" } }, &error, "admin"));
    EXPECT_TRUE(feature->remove(&error, RULE, id, "admin"));

    EXPECT_EQ(logLines(1118), QStringList { "type=rule|item=r1|user=admin" });
    EXPECT_EQ(logLines(1117), QStringList { "type=rule|item=r1|user=admin" });
    // An add lists its fields with null as the old value. The update lists what changed, so the
    // name is missing, and the zone appears by its resolved name instead of its id. A removal
    // leaves a single row with the item name and two nulls.
    EXPECT_EQ(auditDetails("rule"),
        (QStringList { R"([["r1 description",null,"d"],["r1 name",null,"r1"],["r1 zone_id",null,"zone 1"]])",
            R"([["r1 description","d","e"],["r1 zone_id","zone 1","zone 2"]])", R"([["r1",null,null]])" }));
    QStringList actions;
    for (const auto &record : auditTable.records())
        actions.append(record.action + " " + record.user);
    EXPECT_EQ(actions, (QStringList { "create admin", "edit admin", "delete admin" }));
}

TEST_F(ConfigFeatureTest, WhatIsNotLoggedOrAudited)
{
    auto feature = makeFeature();
    QString error;
    // The system's own operations.
    const quint64 id = feature->add(ZONE, { { "name", "z" } }, &error, "");
    EXPECT_EQ(id, 1u);
    EXPECT_TRUE(feature->update(ZONE, id, { { "name", "y" } }, &error, ""));
    EXPECT_TRUE(feature->remove(&error, ZONE, id, ""));
    EXPECT_TRUE(feature->entities.isEmpty());
    // A refused add and throwing operations.
    EXPECT_EQ(feature->add(ZONE, { { "name", "refuse" } }, &error, "admin"), 0u);
    EXPECT_EQ(error, QStringLiteral("INVALID"));
    // Put straight into the map, past add, so that update and remove have a real target and fail
    // only because of the throw.
    feature->entities.insert(5, { { "name", "kept" } });
    feature->throwing = true;
    EXPECT_THROW(feature->add(ZONE, { { "name", "x" } }, &error, "admin"), vek::Exception);
    EXPECT_THROW(feature->update(ZONE, 5, { { "name", "x" } }, &error, "admin"), vek::Exception);
    EXPECT_THROW(feature->remove(&error, ZONE, 5, "admin"), vek::Exception);

    EXPECT_TRUE(logLines(1117).isEmpty());
    EXPECT_TRUE(logLines(1118).isEmpty());
    EXPECT_TRUE(logLines(1810).isEmpty());
    EXPECT_TRUE(auditTable.records().isEmpty());
}

TEST_F(ConfigFeatureTest, ReferencesAndItemNames)
{
    auto feature = makeFeature();
    QString error;
    feature->entities.insert(3, { { "zone_id", "1" }, { "zone", QVariantMap { { "name", "zone 1" } } } });
    // A form without the referenced object gives null twice; a key with "_id" twice names the "zone".
    EXPECT_TRUE(feature->update(USER, 3, { { "directory_id", 4 }, { "zone_id_id", "2" } }, &error, "admin"));
    // The stored "zone_id" is still "1" after the update, so the zone resolves to "zone 1"
    // although "zone_id_id" was given "2". The entity has no name, hence the "3" in front of each
    // field.
    EXPECT_EQ(auditDetails("user"), QStringList { R"([["3 directory_id",null,null],["3 zone_id_id",null,"zone 1"]])" })
        << "the item falls back to the id";
    // PRODUCT has no type name here, so the log line has an empty type and the audit record is
    // found under an empty one.
    EXPECT_TRUE(feature->remove(&error, PRODUCT, 3, "admin"));
    EXPECT_EQ(logLines(1117), QStringList { "type=|item=3|user=admin" });
    EXPECT_EQ(auditDetails(""), QStringList { R"([["3",null,null]])" });
    // Nothing is stored under 99, so the id itself serves as the name.
    EXPECT_EQ(feature->itemName(RULE, 99), QStringLiteral("99"));
}

TEST_F(ConfigFeatureTest, EncryptionOffRefusesEvenEmptyInput)
{
    auto feature = makeFeature();
    EXPECT_THROW(feature->encrypt(""), vek::Exception);
    EXPECT_THROW(feature->decrypt(QByteArray()), vek::Exception);
    EXPECT_EQ(randomHexUuid().size(), 32);
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(randomHexUuid()).hasMatch());
    EXPECT_NE(randomHexUuid(), randomHexUuid());
}

TEST_F(ConfigFeatureTest, KeyIsSharedBetweenInstances)
{
    const QString name = QLatin1String(ConfigFeature::KeySecretName);
    const QString keyA = tmp.filePath("a/config.db.sqlite.key");
    // The directory has to be there before set-up writes the key file into it.
    tmp.mkdir("a");
    auto first = makeFeature(true, keyA);
    const QByteArray key = tmp.readFile("a/config.db.sqlite.key");
    ASSERT_EQ(key.size(), 24);
    // The mask covers the owner, group and other bits. It leaves out Qt's separate user bits
    // (0x0700), which describe the current user and would upset the comparison.
    EXPECT_EQ(QFileInfo(keyA).permissions() & 0x7077, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QString published = table.secret(name);
    // 24 bytes make 8 groups of 3, and each group becomes 4 Base64 characters, so 32 without
    // padding.
    EXPECT_EQ(published.size(), 32);
    EXPECT_EQ(QByteArray::fromBase64(published.toLatin1()), key);

    // A second instance with a stale key file of its own takes the published key over.
    const QString keyB = tmp.writeFile("b/config.db.sqlite.key", QByteArray(24, '\x17'));
    // Opened to other users on purpose: the check below then proves that set-up narrows the
    // permissions of an existing file too.
    QFile::setPermissions(keyB, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
    auto second = makeFeature(true, keyB);
    EXPECT_EQ(tmp.readFile("b/config.db.sqlite.key"), key);
    EXPECT_EQ(QFileInfo(keyB).permissions() & 0x7077, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    EXPECT_EQ(table.secret(name), published);
    // Each instance reads what the other wrote, which works only if both hold the same key.
    EXPECT_EQ(second->decrypt(first->encrypt("bind password")), QStringLiteral("bind password"));
    EXPECT_EQ(first->decrypt(second->encrypt("client secret")), QStringLiteral("client secret"));
    // With encryption on, empty input gives empty output; with it off, even empty input throws.
    EXPECT_TRUE(first->encrypt("").isEmpty());

    // A published secret that is not a whole key is refused; the key file stays as it was.
    const QByteArray own(24, '\x2a');
    const QString keyC = tmp.writeFile("c/config.db.sqlite.key", own);
    // Valid Base64, but it decodes to 16 bytes where a key has 24. Set-up still succeeds here
    // because the instance has a whole key in its own file.
    table.setSecret(name, QString::fromLatin1(QByteArray(16, '\x01').toBase64()));
    auto third = makeFeature(true, keyC);
    EXPECT_EQ(tmp.readFile("c/config.db.sqlite.key"), own);
    const auto refused = logged(4333);
    ASSERT_EQ(refused.size(), 1);
    EXPECT_EQ(refused[0]->level, Log::Error);

    // No record carries key material.
    EXPECT_TRUE(recorder->settle());
    // Looks for the key in both its Base64 and its hex form.
    for (const auto &record : recorder->records()) {
        for (const auto &field : record->params) {
            EXPECT_FALSE(field.second.contains(published)) << record->msgid;
            EXPECT_FALSE(field.second.contains(QString::fromLatin1(key.toHex()))) << record->msgid;
        }
    }
}

// With a published secret that is not a whole key, only a key file of this instance may stand in for it: a
// key made here would encrypt what no other instance can read.
TEST_F(ConfigFeatureTest, BadPublishedKeyWithoutKeyFileStopsFirstSetup)
{
    const QString name = QLatin1String(ConfigFeature::KeySecretName);
    // One secret is too short, one is a single byte too long and one is not Base64 at all.
    const struct
    {
        const char *name;
        QString secret;
    } rows[] = {
        { "16 bytes", QString::fromLatin1(QByteArray(16, '\x01').toBase64()) },
        { "25 bytes", QString::fromLatin1(QByteArray(25, '\x01').toBase64()) },
        { "not Base64", QStringLiteral("not a key!") },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        table.setSecret(name, row.secret);
        const QString key = tmp.filePath(QStringLiteral("%1.key").arg(row.name));
        // Built here instead of by makeFeature, so that the object outlives the failed set-up and
        // can be asked to encrypt afterwards.
        TestFeature feature(true, key);
        try {
            feature.firstSetup(&manager, database.get(), store.get());
            ADD_FAILURE() << "first set-up went on";
        } catch (const vek::Exception &e) {
            EXPECT_EQ(e.message(),
                "The shared field-encryption key is not a whole key, and there is no key file to use instead: " + key);
        }
        EXPECT_FALSE(QFileInfo::exists(key));
        EXPECT_EQ(table.secret(name), row.secret) << "nothing published over it";
        // No key was taken over, so both directions must throw instead of working with an empty or
        // partial one.
        EXPECT_THROW(feature.encrypt("bind password"), vek::Exception);
        EXPECT_THROW(feature.decrypt("\x01\x02"), vek::Exception);
    }
    EXPECT_EQ(logLines(4333).size(), 3);
}

TEST_F(ConfigFeatureTest, FailedKeyFileAndPublicationAreLoggedWithoutTheKey)
{
    // A failed publication is not fatal: makeFeature returns and only the log tells of it. A key
    // file that cannot be written, further down, does stop set-up.
    table.setAnswer("setup.setSecret", Answer::Failure);
    const QString key = tmp.filePath("k");
    auto feature = makeFeature(true, key);
    EXPECT_EQ(logLines(4332), QStringList { "m_keyPath=" + key });

    table.setAnswer("setup.setSecret", Answer::Normal);
    const QByteArray material(
        "\x5a\x11\xc3\x7e\x90\x2b\x44\xe1\x0d\x68\xf2\x35\xa9\x17\x8c\x53\xbe\x06\x71\xd4\x29\x9f\x3a\xe7", 24);
    const QString published = QString::fromLatin1(material.toBase64());
    // With a whole key published, the missing directory is the only thing left that can fail.
    table.setSecret(QLatin1String(ConfigFeature::KeySecretName), published);
    const QString missing = tmp.filePath("no/such/dir/k");
    EXPECT_THROW(makeFeature(true, missing), vek::Exception) << "no key file can be made there";
    EXPECT_EQ(logLines(4329), QStringList { "m_keyPath=" + missing });

    // The path and the reason, nothing of the key.
    const auto failed = logged(4330);
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed[0]->level, Log::Warning);
    EXPECT_EQ(failed[0]->category, QStringLiteral("common.rest.db"));
    const auto &fields = failed[0]->params;
    // Exactly two fields, so nothing else can slip into the record unnoticed.
    ASSERT_EQ(fields.size(), 2);
    EXPECT_EQ(fields[0].first, QStringLiteral("m_keyPath"));
    EXPECT_EQ(fields[0].second, missing);
    EXPECT_EQ(fields[1].first, QStringLiteral("error"));
    EXPECT_FALSE(fields[1].second.isEmpty());
    for (const auto &field : fields) {
        // The key is searched for as Base64, as hex and as raw bytes read as Latin-1.
        for (const QString &form : { published, QString::fromLatin1(material.toHex()), QString::fromLatin1(material) })
            EXPECT_FALSE(field.second.contains(form)) << field.first.toStdString();
    }
}

TEST_F(ConfigFeatureTest, FailingInitialisationKeepsNothing)
{
    // Initialisation fails on this stored version before the key is dealt with, so there is
    // neither a key file nor a request for the secret, and both pointers are null again.
    fake().setStoredSchemaVersion("setup", 67);
    TestFeature feature(true, tmp.filePath("k"));
    EXPECT_THROW(feature.firstSetup(&manager, database.get(), store.get()), vek::Exception);
    EXPECT_EQ(feature.database, nullptr);
    EXPECT_EQ(feature.configDb, nullptr);
    EXPECT_FALSE(QFile::exists(tmp.filePath("k")));
    EXPECT_TRUE(fake().calls("setup.getSecret").isEmpty());
}

} // namespace
