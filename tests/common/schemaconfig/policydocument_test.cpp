/*
 * Checks how a SchemaConfig engine reads, exports and looks up the items of a policy document, and
 * how it hashes the content disarm options of an item. The fixture builds a fresh engine for each
 * test from the policy schema and a small default document. Tests write items straight into the
 * engine's configuration and compare what comes out with literal maps and lists. Log output goes
 * to a recording sink, and log checks go through the fixture's marker wait.
 */
#include "common/base/sanitizerannotations.h"
#include "common/log/logger.h"
#include "common/schemaconfig/config.h"
#include "common/schemaconfig/schemaconfig.h"
#include "fakes/recordingoutput.h"
#include "testschema.h"

#include <QDateTime>
#include <QThread>

#include <gtest/gtest.h>

namespace {

using vek::schemaconfig::Config;
using vek::schemaconfig::CrudList;
using vek::schemaconfig::SchemaConfig;
using vek::test::listFromJson;
using vek::test::mapFromJson;
using vek::test::RecordingOutput;

// SHA-256 of "{\n}\n", the indented rendering of an empty selection.
const QString EmptySelectionHash = QStringLiteral("d914176fd50bd7f565700006a31aa97b79d3ad17cee20c8e5ff2061d5cb74817");

QVariantList ids(const QVariantList &items)
{
    QVariantList result;
    for (const QVariant &item : items)
        result << item.toMap().value("id").toULongLong();
    return result;
}

class PolicyDocument : public ::testing::Test
{
protected:
    PolicyDocument()
        : engine(vek::test::policySchema(), defaultDocument(), nullptr)
    {
    }

    void SetUp() override { output = RecordingOutput::install(Log::Info); }
    void TearDown() override { Log::Logger::instance()->removeAllOutputs(); }

    static QVariantMap defaultDocument()
    {
        // Item 7 is inactive, yet the fallback lookup is expected to return it; changing this
        // entry changes what that test proves.
        return mapFromJson(R"({"config": {"policy.workflow.workflow": {"items": [
            {"id": 7, "active": false, "name": "built-in"}]}}})");
    }

    // Records with this id, once a marker logged after them has come through.
    QList<Log::log_info_ptr> logged(quint64 msgid)
    {
        // A fresh marker each time: an earlier one says nothing about records logged after it.
        const qsizetype markers = output->recordsWithId(MarkerId).size();
        Log::Logger::instance()->log(Log::Error, MarkerId, QStringLiteral("test"), QStringLiteral("marker"));
        // Each round waits for one more record than there is now, of whatever id, and then looks
        // again for a new marker. The cap of 100 rounds turns a lost marker into a failed check
        // below instead of a hang.
        for (int tries = 0; tries < 100 && output->recordsWithId(MarkerId).size() <= markers; ++tries)
            output->waitForCount(output->count() + 1, 100);
        EXPECT_GT(output->recordsWithId(MarkerId).size(), markers);
        return output->recordsWithId(msgid);
    }

    CrudList &rules() { return engine.config()->crudlists["rule"]; }
    CrudList &workflows() { return engine.config()->crudlists["workflow"]; }

    void fillRules()
    {
        // Ids and items are set at odds: 3 is ordered twice, 2 is ordered but inactive, and 4 is
        // active but not ordered. Item 3 has its own last_modified, item 1 has none.
        rules().items = listFromJson(R"([{"id": 1, "active": true, "name": "one"},
                                         {"id": 2, "active": false, "name": "deleted"},
                                         {"id": 3, "active": true, "name": "three", "last_modified": 17},
                                         {"id": 4, "active": true, "name": "not ordered"}])");
        rules().order = { 3, 2, 1, 3 };
    }

    static constexpr quint64 MarkerId = 999999;
    SchemaConfig engine;
    RecordingOutput *output = nullptr;
};

// Leaves a trace of the processing chain in the item: the keys pile up in "steps" in the order the
// processors ran, and "saw_active" tells whether the last one to run still received the active
// flag.
class AddKey : public SchemaConfig::PreProcessor
{
public:
    explicit AddKey(const char *key)
        : m_key(QString::fromLatin1(key))
    {
    }
    QVariantMap process(const QVariantMap &item) override
    {
        QVariantMap result = item;
        result.insert(QStringLiteral("steps"), result.value("steps").toString() + m_key);
        result.insert(QStringLiteral("saw_active"), item.contains("active"));
        return result;
    }

private:
    QString m_key;
};

TEST_F(PolicyDocument, OrderedViewFollowsOrderAndSkipsUnknownIds)
{
    fillRules();
    // Walking the order 3, 2, 1, 3 yields 3, 1, 3: a repeated id gives the item again, the
    // inactive 2 is dropped, and item 4 is left out because the order does not name it.
    EXPECT_EQ(ids(rules().orderedView(rules().items, CrudList::ViewUse::Listing)), (QVariantList { 3, 1, 3 }));
    const auto listing = logged(1746);
    ASSERT_EQ(listing.size(), 1);
    EXPECT_EQ(listing[0]->message, QStringLiteral("Invalid ID in item order"));
    EXPECT_EQ(listing[0]->category, QStringLiteral("common.base"));
    EXPECT_EQ(listing[0]->params, (Log::LogParams { { "type", "rule" }, { "id", "2" } }));

    rules().orderedView(rules().items, CrudList::ViewUse::Export);
    const auto exported = logged(4481);
    ASSERT_EQ(exported.size(), 1);
    EXPECT_EQ(exported[0]->params, (Log::LogParams { { "id", "2" } }));
}

TEST_F(PolicyDocument, StoredFormKeepsDeletedItemsOnlyOfUnorderedTypes)
{
    fillRules();
    workflows().items = listFromJson(R"([{"id": 1, "active": true}, {"id": 2, "active": false}])");
    engine.config()->crudpages["general"].values = mapFromJson(R"({"level": 2})");

    // The two list types part ways here. Rules are stored by walking their order, which drops the
    // inactive 2 from the items though the order itself still names it; workflows have no order,
    // so their list is stored whole, inactive item included.
    const QVariantMap document = engine.exportConfiguration(engine.config(), 1);
    EXPECT_EQ(document.keys(), QStringList({ "config", "config-serial", "schema-version" }));
    EXPECT_EQ(document["schema-version"], QVariant(13.0));
    EXPECT_EQ(document["config-serial"], QVariant(qint32(1)));
    const QVariantMap config = document["config"].toMap();
    EXPECT_EQ(
        config.keys(), QStringList({ "policy.rule.rule", "policy.settings.general", "policy.workflow.workflow" }));

    const QVariantMap ruleMember = config["policy.rule.rule"].toMap();
    EXPECT_EQ(ids(ruleMember["items"].toList()), (QVariantList { 3, 1, 3 }));
    EXPECT_EQ(ruleMember["order"].toList(), (QVariantList { 3ull, 2ull, 1ull, 3ull }));
    // QVariant compares numbers of different types by value, so the comparison above would also
    // pass for ints or doubles; the type needs its own check.
    EXPECT_EQ(ruleMember["order"].toList()[0].typeId(), QMetaType::ULongLong);
    // Stored as they are: no read-side processing.
    EXPECT_FALSE(ruleMember["items"].toList()[1].toMap().contains("last_modified"));

    const QVariantMap workflowMember = config["policy.workflow.workflow"].toMap();
    EXPECT_EQ(workflowMember.keys(), QStringList { "items" });
    EXPECT_EQ(workflowMember["items"].toList(), workflows().items);
    EXPECT_EQ(
        config["policy.settings.general"], QVariant(QVariantMap { { "values", mapFromJson(R"({"level": 2})") } }));
}

TEST_F(PolicyDocument, ExportForClientsProcessesActiveItemsAndKeepsActive)
{
    // Item 3 has no active flag at all. The first export below leaves it out as not active, while
    // the second returns it with active set to false.
    workflows().items = listFromJson(R"([{"id": 1, "active": true}, {"id": 2, "active": false}, {"id": 3}])");
    engine.addPreProcessor("workflow", new AddKey("A"));
    engine.addPreProcessor("workflow", new AddKey("B"));

    const QVariantList items = engine.exportConfiguration(engine.config(), 6)["config"]
                                   .toMap()["policy.workflow.workflow"]
                                   .toMap()["items"]
                                   .toList();
    ASSERT_EQ(items.size(), 1);
    const QVariantMap item = items[0].toMap();
    EXPECT_EQ(item["steps"].toString(), QStringLiteral("AB"));
    EXPECT_FALSE(item["saw_active"].toBool()); // the item cleaner ran first
    // The processors did not see the flag, so it must have been put back after they ran.
    EXPECT_EQ(item["active"], QVariant(true));
    EXPECT_EQ(item["last_modified"], QVariant(0));

    const QVariantList processedAll = engine.exportConfiguration(engine.config(), 4)["config"]
                                          .toMap()["policy.workflow.workflow"]
                                          .toMap()["items"]
                                          .toList();
    ASSERT_EQ(processedAll.size(), 3);
    EXPECT_EQ(processedAll[2].toMap()["active"], QVariant(false));
}

TEST_F(PolicyDocument, ReadSideProcessing)
{
    // For a rule the active flag goes and a missing last_modified is filled with 0; a stamp that
    // is already there, such as 5, is kept.
    EXPECT_EQ(engine.preProcessItem("rule", mapFromJson(R"({"id": 1, "active": true})")),
        (QVariantMap { { "id", 1.0 }, { "last_modified", 0 } }));
    EXPECT_EQ(engine.preProcessItem("rule", mapFromJson(R"({"last_modified": 5, "active": false})")),
        (QVariantMap { { "last_modified", 5.0 } }));
    // A type without a list of pre-processors only gets the default stamp.
    EXPECT_EQ(engine.preProcessItem("general", mapFromJson(R"({"active": true})")),
        (QVariantMap { { "active", true }, { "last_modified", 0 } }));
}

TEST_F(PolicyDocument, SetLastModifiedStampsTheCurrentTime)
{
    // Starts from an old stamp of 1 to show that, unlike the read-side default, this call
    // overwrites what is there. The two clock readings bracket the new value, which holds as long
    // as the system clock does not step back meanwhile.
    QVariantMap item { { "last_modified", 1 } };
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    engine.setLastModified(item);
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    EXPECT_EQ(item["last_modified"].typeId(), QMetaType::LongLong);
    EXPECT_GE(item["last_modified"].toLongLong(), before);
    EXPECT_LE(item["last_modified"].toLongLong(), after);
}

TEST_F(PolicyDocument, GetItemSeesActiveItemsOnly)
{
    // Both entries share id 1 and the inactive one comes first, so a lookup that stopped at the
    // first match by id would miss "new".
    workflows().items
        = listFromJson(R"([{"id": 1, "active": false, "name": "old"}, {"id": 1, "active": true, "name": "new"}])");
    EXPECT_EQ(
        engine.getItem("workflow", 1), (QVariantMap { { "id", 1.0 }, { "name", "new" }, { "last_modified", 0 } }));
    EXPECT_TRUE(engine.getItem("workflow", 2).isEmpty());
    EXPECT_TRUE(engine.getItem("nothing", 1).isEmpty());

    QVariantMap raw;
    engine.getItem_slot("workflow", 1, &raw);
    EXPECT_EQ(raw["active"], QVariant(true));
}

TEST_F(PolicyDocument, GetItemFromAnotherThreadRunsOnTheOwnerThread)
{
    workflows().items = listFromJson(R"([{"id": 5, "active": true, "name": "hop"}])");
    QThread *const testThread = QThread::currentThread();
    QThread owner;
    // Qt lets an object be moved away only from the thread it lives in, so the way out starts here
    // and the way back has to run on the owner thread.
    engine.moveToThread(&owner);
    owner.start();
    const QVariantMap item = engine.getItem("workflow", 5);
    // Back to this thread before the fixture destroys the engine.
    vek::invokeBlocking(&engine, [this, testThread] { engine.moveToThread(testThread); });
    // Destroying a QThread that still runs aborts the program, so its loop is ended and waited for
    // before owner leaves scope.
    owner.quit();
    owner.wait();
    EXPECT_EQ(item["name"].toString(), QStringLiteral("hop"));
    EXPECT_FALSE(item.contains("active"));
}

TEST_F(PolicyDocument, ItemOrDefaultFallsBackToTheDefaultDocument)
{
    workflows().items = listFromJson(R"([{"id": 7, "active": true, "name": "in force"}])");
    EXPECT_EQ(engine.getItemOrDefault("workflow", 7)["name"].toString(), QStringLiteral("in force"));

    // With the list empty, item 7 comes from the default document and is still processed: no
    // active flag, last_modified 0. An id or a type that the default document lacks gives an empty
    // map.
    workflows().items.clear();
    const QVariantMap fallback = engine.getItemOrDefault("workflow", 7);
    EXPECT_EQ(fallback, (QVariantMap { { "id", 7.0 }, { "name", "built-in" }, { "last_modified", 0 } }));
    EXPECT_TRUE(engine.getItemOrDefault("workflow", 8).isEmpty());
    EXPECT_TRUE(engine.getItemOrDefault("rule", 7).isEmpty());
}

TEST_F(PolicyDocument, AdvancedSettingHashSelectsTheContentDisarmSettings)
{
    const auto hashOf = [this](const QString &type, const char *item) {
        return engine.dsAdvancedSettingHash(type, mapFromJson(item));
    };
    EXPECT_EQ(hashOf("workflow", "{}"), EmptySelectionHash);
    EXPECT_EQ(
        hashOf("zone", R"({"option_values": {"DS.FILESCAN.ADVANCED_SETTING": 1, "other": 2}})"), EmptySelectionHash);

    const QString level5 = hashOf("workflow", R"({"option_values": {"ds.filescan.advanced_setting.level": 5}})");
    EXPECT_NE(level5, EmptySelectionHash);
    EXPECT_EQ(level5.size(), 64);
    // Same digest as above although the type, the name and the extra option x differ: only the
    // selected options enter the hash.
    EXPECT_EQ(
        hashOf("zone", R"({"name": "z", "option_values": {"ds.filescan.advanced_setting.level": 5, "x": 1}})"), level5);
    EXPECT_NE(hashOf("workflow", R"({"option_values": {"ds.filescan.advanced_setting.level": 6}})"), level5);
    // The name is looked for anywhere in the key, not just at its start: "pre." before it and
    // "_more" after it still count.
    EXPECT_NE(
        hashOf("workflow", R"({"option_values": {"pre.ds.filescan.advanced_setting_more": 5}})"), EmptySelectionHash);

    // A rule overlays its own options on its workflow's; the rule's value wins.
    workflows().items = listFromJson(R"([{"id": 1, "active": true,
        "option_values": {"ds.filescan.advanced_setting.level": 1, "unrelated": true}}])");
    // The workflow says level 1 and the rule says 5; the merged selection is level 5 alone, since
    // the workflow's unrelated option is not selected.
    EXPECT_EQ(
        hashOf("rule", R"({"workflow_id": 1, "option_values": {"ds.filescan.advanced_setting.level": 5}})"), level5);
    EXPECT_EQ(hashOf("rule", R"({"workflow_id": 1})"),
        hashOf("workflow", R"({"option_values": {"ds.filescan.advanced_setting.level": 1}})"));
    // Without its workflow a rule hashes its own options.
    EXPECT_EQ(hashOf("rule", R"({"workflow_id": 9})"), EmptySelectionHash);
    EXPECT_EQ(
        hashOf("rule", R"({"workflow_id": 9, "option_values": {"ds.filescan.advanced_setting.level": 5}})"), level5);
}

TEST_F(PolicyDocument, AdvancedSettingHashCoversNonAsciiValuesInFull)
{
    // The accented word has three characters but five bytes in UTF-8, so hashing by character
    // count would cut the rendering short by two bytes and miss the expected digest.
    const auto hashOf = [this](const char *value) {
        return engine.dsAdvancedSettingHash("workflow",
            { { "option_values",
                QVariantMap { { "ds.filescan.advanced_setting.level", QString::fromUtf8(value) } } } });
    };
    // SHA-256 of the UTF-8 rendering {"ds.filescan.advanced_setting.level": "été"}, indented.
    EXPECT_EQ(hashOf("\xc3\xa9t\xc3\xa9"),
        QStringLiteral("85f6ee03b02574543a5ffaea178e2cd5c98f1e68b87fb41ee11c49022dd5d72d"));
    EXPECT_NE(hashOf("\xc3\xa9t\xc3\xa9"), hashOf("\xc3\xa9t\xc3\xa8"));
}

} // namespace
