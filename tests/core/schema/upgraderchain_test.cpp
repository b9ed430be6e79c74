// The fifteen-entry chain as the engine's loop applies it, and a stored document loaded through the real
// schema engine over the fake "dbpg" storage. Documents are in tests/data/core/schema.
#include "../../common/schemaconfig/loadingtestutil.h"
#include "../../common/schemaconfig/wiredengine.h"
#include "core/schema/coreschemaconfigupgrader.h"
#include "svssresource.h"

#include "common/base/exception.h"
#include "common/schemaconfig/schemaconfigupgrader.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using vek::schemaconfig::SchemaConfigUpgrader;
using vek::test::compactJson;
using vek::test::goldenDocument;
using vek::test::mapFromJson;

// The maker returns a raw pointer, which is wrapped here so that the chain is freed when the test
// is done with it. Each call builds a new chain.
std::unique_ptr<SchemaConfigUpgrader> chain()
{
    return std::unique_ptr<SchemaConfigUpgrader>(vek::core::makeCoreSchemaConfigUpgrader());
}

// Nothing here fails on a missing part: value() gives an invalid QVariant, which turns into an
// empty map or list, and an index past the end does the same. A wrong section name therefore shows
// up as an empty item, not as a crash.
QVariantMap sectionItem(const QVariantMap &document, const char *section, int index)
{
    return document.value("config").toMap().value(section).toMap().value("items").toList().value(index).toMap();
}

TEST(CoreUpgraderChainTest, HandMadeVersionOneDocumentReachesItsGoldenVersionThirteen)
{
    const QVariantMap upgraded = chain()->upgrade(13.0, goldenDocument("chain-1.0.json"));
    EXPECT_EQ(compactJson(upgraded), compactJson(goldenDocument("chain-13.0.json")));
    // JSON text shows 13 for an int and a double alike, so the comparison above cannot tell them
    // apart and the type is checked on the value itself.
    EXPECT_EQ(upgraded.value("schema-version").typeId(), QMetaType::Double);
    const QVariantMap rule = sectionItem(upgraded, "policy.rule.rule", 0);
    EXPECT_EQ(rule.value("allow_cert").typeId(), QMetaType::Bool);
    EXPECT_EQ(rule.value("include_webhook_signature").typeId(), QMetaType::Bool);
    EXPECT_EQ(rule.value("option_values").toMap().value("ds.filescan").typeId(), QMetaType::Bool);
}

// What the first entries would have changed shows where the chain started.
TEST(CoreUpgraderChainTest, LaterVersionsStartAtTheirOwnEntry)
{
    // The start entry is seen from the outside. From 5.1 the sixth entry comes first and the
    // seventh still runs, so the file group key is converted; from 6.0 the chain begins at the
    // eighth and the old key stays.
    const struct
    {
        const char *name;
        double version;
        bool fileGroupsConverted; // by the seventh entry
    } rows[] = {
        { "5.1 starts at the sixth entry", 5.1, true },
        { "6.0 starts at the eighth entry", 6.0, false },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Each part of this document is something an early entry would rewrite: the cert name, the
        // grouprow key and the zone's network. Parts that survive show which entries were passed
        // over.
        QVariantMap document = mapFromJson(R"({"config": {
            "policy.rule.rule": {"items": [{"id": 1, "name": "rule", "cert": "Corp CA",
                "option_values": {"blacklist.filegroup.3.grouprow.group": true}}], "order": [1]},
            "policy.zone.zone": {"items": [{"id": 1, "networks": ["0.0.0.0/0"]}]}}})");
        document.insert("schema-version", row.version);
        const QVariantMap upgraded = chain()->upgrade(13.0, document);

        EXPECT_EQ(upgraded.value("schema-version"), QVariant(13.0));
        const QVariantMap rule = sectionItem(upgraded, "policy.rule.rule", 0);
        EXPECT_EQ(rule.value("cert"), QVariant("Corp CA")); // the first two entries replace it
        EXPECT_FALSE(rule.contains("allow_cert"));
        EXPECT_EQ(
            sectionItem(upgraded, "policy.zone.zone", 0).value("networks"), QVariant(QVariantList { "0.0.0.0/0" }));
        // The converted key has lost its grouprow part: blacklist.filegroup.3.grouprow.group
        // becomes blacklist.filegroup.3.group.
        EXPECT_EQ(rule.value("option_values").toMap().contains("blacklist.filegroup.3.group"), row.fileGroupsConverted);
        // The ninth entry ran and the last ones after it.
        EXPECT_EQ(sectionItem(upgraded, "policy.rule.rule", 1).value("name"), QVariant("Sentavia for Secure Storage"));
        // One of the later entries adds this field with false as its value; the input document
        // does not have it.
        EXPECT_EQ(rule.value("include_webhook_signature"), QVariant(false));
    }
}

TEST(CoreUpgraderChainTest, VersionThirteenIsUnchanged)
{
    const QVariantMap document = goldenDocument("chain-13.0.json");
    // The document is already at the target version, so no entry may touch it. The maps are
    // compared directly here, not as JSON text.
    EXPECT_EQ(chain()->upgrade(13.0, document), document);
}

TEST(CoreUpgraderChainTest, VersionOffTheChainFails)
{
    QString message;
    try {
        // 5.3 lies between versions the chain knows, such as 5.1 and 6.0. The chain refuses it and
        // does not pick a neighbouring entry. If nothing were thrown, message would stay empty and
        // the check below would fail.
        chain()->upgrade(13.0, mapFromJson(R"({"schema-version": 5.3, "config": {}})"));
    } catch (const vek::Exception &e) {
        message = e.message();
    }
    EXPECT_EQ(message, QStringLiteral("No upgrader available for version 5.3"));
}

// A policy schema of version 13 whose types take the fields the chain writes.
QVariantMap upgradedPolicySchema()
{
    // The nested ids make up the section keys of the stored document: page group policy, page rule
    // and list rule give policy.rule.rule. The version has to equal the one the chain ends at,
    // since that is what the stored document is brought up to.
    return mapFromJson(R"~({
      "version": 13,
      "product": {"id": "core", "display_name": "Core"},
      "config": {},
      "schema": [
        {"type": "pagegroup", "id": "policy", "display_name": "Policy", "fields": [
          {"type": "page", "id": "rule", "display_name": "Rules", "page_title": "Rules", "fields": [
            {"type": "crudlist", "id": "rule", "display_name": "Rules", "rest": "/rule",
             "configuration": {"orderable": true}, "columns": [{"from": "name"}],
             "fields": [{"type": "string", "id": "name"}, {"type": "number", "id": "zone_id"},
                        {"type": "number", "id": "workflow_id"},
                        {"type": "feature", "id": "allow_cert", "fields": [
                            {"type": "string", "id": "cert"}, {"type": "number", "id": "cert_validity"}]},
                        {"type": "feature", "id": "include_webhook_signature", "fields": [
                            {"type": "number", "id": "webhook_certificate_id"}]},
                        {"type": "tabs", "id": "option_values", "fields": []}]}]},
          {"type": "page", "id": "zone", "display_name": "Zones", "page_title": "Zones", "fields": [
            {"type": "crudlist", "id": "zone", "display_name": "Zones", "rest": "/zone", "configuration": {},
             "columns": [{"from": "name"}],
             "fields": [{"type": "string", "id": "name"}, {"type": "stringlist", "id": "networks"}]}]},
          {"type": "page", "id": "workflow", "display_name": "Workflows", "page_title": "Workflows", "fields": [
            {"type": "crudlist", "id": "workflow", "display_name": "Workflows", "rest": "/workflow",
             "configuration": {}, "columns": [{"from": "name"}],
             "fields": [{"type": "string", "id": "name"}, {"type": "tabs", "id": "option_values", "fields": []}]}]}
        ]}
      ]
    })~");
}

// Puts the real chain into the wired engine. The overrides supply the schema, the stored document
// and the upgrader, and the base fixture performs the first load, so a test body starts with the
// upgraded configuration already in force.
class CoreChainLoadTest : public vek::test::WiredEngine
{
protected:
    void TearDown() override
    {
        WiredEngine::TearDown();
        // One of the tests takes the rule away, and registration outlives the fixture, so it is
        // put back once the engine has been torn down.
        registerBuiltInSecureStorageRule();
    }

    QVariantMap schema() const override { return upgradedPolicySchema(); }
    QVariantMap storedDocument() const override { return goldenDocument("load-9.0.json"); }
    void registerPlugins() override { engine->setUpgrader(vek::core::makeCoreSchemaConfigUpgrader()); }
};

TEST_F(CoreChainLoadTest, StoredVersionNineIsInForceAsThirteenAndWrittenBackOnce)
{
    const QVariantMap expected = goldenDocument("load-13.0.json");
    const QStringList documents = store.documents();
    ASSERT_EQ(documents.size(), 2); // the stored one and the upgraded one
    // The document written back and the one in force are checked separately, because the engine
    // could store one thing and go on working with another.
    EXPECT_EQ(compactJson(lastStored()), compactJson(expected));
    EXPECT_EQ(compactJson(inForce()), compactJson(expected));

    const QVariantMap workflow = engine->getItem("workflow", 1);
    // The comparisons above look at JSON text. This one looks at the value as the engine hands it
    // out, which must still be a real bool.
    EXPECT_EQ(workflow.value("option_values").toMap().value("ds.filescan").typeId(), QMetaType::Bool);
    EXPECT_EQ(engine->getItem("rule", 1).value("option_values").toMap().value("external_scanner.timeout"), 30);
}

TEST_F(CoreChainLoadTest, StepThatThrowsEndsTheLoadAndNothingIsStored)
{
    // Both are taken after the first load, so the store already holds its two documents and the
    // configuration in force is the upgraded one.
    const QVariantMap before = inForce();
    const qsizetype stored = store.documents().size();
    // Takes away what the step from 6.1 to 7.0 needs. The first load is already over by now, so
    // only the next one is hit.
    unregisterSecureStorageRules();

    engine->loadNewConfiguration_slot(vek::test::compactJson(goldenDocument("load-6.1.json")));

    // The exception does not leave the slot. Its text comes out in the reason field of a single
    // log record, and it is the same message the step gives when called directly.
    const auto refused = log.logged(1706);
    ASSERT_EQ(refused.size(), 1);
    EXPECT_EQ(vek::test::LogProbe::field(refused[0], "reason"), QStringLiteral("Error loading rule svss"));
    // An upgrade that breaks off halfway must leave no trace: no further document in the store,
    // and the earlier configuration still in force.
    EXPECT_EQ(store.documents().size(), stored);
    EXPECT_EQ(inForce(), before);
}

} // namespace
