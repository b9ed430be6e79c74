/*
 * Tests the parts that can be registered with the engine and the paths that use them: processing
 * before a store, the save itself, resetting invalid fields to defaults, and ownership. The
 * fixture builds an engine from a test schema and the default document, and a direct connection
 * stands in for the storage by recording the text and backup flag it is given. Tests work on a
 * modified copy of the configuration, register small processors that mark, throw or count, and
 * then look at the copy, the recorded text and the log.
 */
#include "common/base/commonfunctions.h"
#include "common/base/exception.h"
#include "common/schemaconfig/config.h"
#include "common/schemaconfig/schemaconfig.h"
#include "common/schemaconfig/schemaconfigupgrader.h"
#include "loadingtestutil.h"
#include "logprobe.h"
#include "testschema.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <memory>

namespace {

using vek::schemaconfig::Config;
using vek::schemaconfig::SchemaConfig;
using vek::schemaconfig::SchemaConfigUpgrader;
using vek::test::listFromJson;
using vek::test::LogProbe;
using vek::test::mapFromJson;

// Appends its mark to "steps"; counts its own destruction.
class Marker : public SchemaConfig::PreProcessor
{
public:
    // The counter is optional; when given, it must outlive the marker.
    Marker(const char *mark, int *deleted = nullptr)
        : m_mark(QString::fromLatin1(mark))
        , m_deleted(deleted)
    {
    }
    ~Marker() override
    {
        if (m_deleted)
            ++*m_deleted;
    }
    // Appending to the previous text makes the order of several markers visible: "A" followed by
    // "B" leaves "AB".
    QVariantMap process(const QVariantMap &item) override
    {
        QVariantMap result = item;
        result.insert("steps", item.value("steps").toString() + m_mark);
        return result;
    }

private:
    QString m_mark;
    int *m_deleted;
};

// Fails on any item, which stops a save before anything reaches the storage.
class Throwing : public SchemaConfig::PreProcessor
{
public:
    QVariantMap process(const QVariantMap &) override { throw vek::Exception("store step failed"); }
};

// An upgrade step from version 12 to 13 that exists to show when its chain is deleted.
class CountedStep : public SchemaConfigUpgrader::EmptyUpgrader
{
public:
    CountedStep(int *deleted)
        : EmptyUpgrader(12, 13)
        , m_deleted(deleted)
    {
    }
    ~CountedStep() override { ++*m_deleted; }

private:
    int *m_deleted;
};

class PluginTest : public ::testing::Test
{
protected:
    PluginTest()
        : engine(std::make_unique<SchemaConfig>(
            vek::test::policySchema(), vek::test::goldenDocument("default.json"), nullptr))
    {
    }

    // Without this call a save has no receiver. The connection is direct, so the success flag is
    // written before the engine's emit returns.
    void connectStorage()
    {
        QObject::connect(
            engine.get(), &SchemaConfig::newConfiguration_signal, engine.get(),
            [this](const QString &text, bool *success, bool isBackup) {
                saved << text;
                backups << isBackup;
                *success = true;
            },
            Qt::DirectConnection);
    }

    // A copy of the engine's configuration with known content: workflow 1 carries a modification
    // time, workflow 2 is inactive and has none, and rule 1 has none either. Changes made to it
    // leave the engine's own configuration alone.
    Config workingCopy()
    {
        Config copy = *engine->config();
        copy.crudlists["workflow"].items = listFromJson(R"([{"id": 1, "active": true, "last_modified": 5},
                                                             {"id": 2, "active": false}])");
        copy.crudlists["rule"].items = listFromJson(R"([{"id": 1, "active": true}])");
        copy.crudlists["rule"].order = { 1 };
        copy.crudpages["general"].values = mapFromJson(R"({"level": 2, "engine": "e1"})");
        return copy;
    }

    LogProbe log;
    std::unique_ptr<SchemaConfig> engine;
    QStringList saved;
    QList<bool> backups;
};

TEST_F(PluginTest, StoreSideProcessingRunsInOrderAndStampsMissingTimes)
{
    engine->addStorePreProcessor("workflow", new Marker("A"));
    engine->addStorePreProcessor("workflow", new Marker("B"));
    // Taken before processing, so a time stamped by the engine cannot lie before it.
    const qint64 start = QDateTime::currentMSecsSinceEpoch();
    Config copy = workingCopy();
    engine->preProcessForStore(&copy);

    const QVariantList workflows = copy.crudlists["workflow"].items;
    ASSERT_EQ(workflows.size(), 2);
    EXPECT_EQ(workflows[0].toMap().value("steps"), QVariant("AB"));
    // A time that is already there is kept; the stamp fills gaps only.
    EXPECT_EQ(workflows[0].toMap().value("last_modified").toLongLong(), 5);
    EXPECT_GE(workflows[1].toMap().value("last_modified").toLongLong(), start);
    // Only the store side ran: the read side would have removed "active".
    EXPECT_EQ(workflows[1].toMap().value("active"), QVariant(false));
    const QVariantMap rule = copy.crudlists["rule"].items.first().toMap();
    EXPECT_FALSE(rule.contains("steps"));
    EXPECT_GE(rule.value("last_modified").toLongLong(), start);
    EXPECT_EQ(copy.crudpages["general"].values, mapFromJson(R"({"level": 2, "engine": "e1"})"));
}

TEST_F(PluginTest, SaveHandsTheStoredFormToTheStorage)
{
    Config copy = workingCopy();
    // With no receiver nobody sets the success flag, and the save reports failure.
    EXPECT_FALSE(engine->saveConfiguration(&copy, false)); // nothing connected

    connectStorage();
    engine->addStorePreProcessor("rule", new Marker("S"));
    // A fresh copy, since a save changes the configuration it is given.
    copy = workingCopy();
    EXPECT_TRUE(engine->saveConfiguration(&copy, true));
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(backups, QList<bool> { true });
    // The configuration given is changed in memory, and the text is its stored form.
    EXPECT_EQ(copy.crudlists["rule"].items.first().toMap().value("steps"), QVariant("S"));
    EXPECT_EQ(saved[0], vek::test::compactJson(engine->exportConfiguration(&copy, 1)));
    const QVariantMap document = vek::jsonToVariantMap(saved[0]);
    const QVariantList workflows
        = document.value("config").toMap().value("policy.workflow.workflow").toMap().value("items").toList();
    EXPECT_EQ(workflows.size(), 2); // the deleted item of a type that is not orderable stays
}

// An exception from a store step leaves saveConfiguration unchanged and reaches its caller,
// whereas a load catches it and logs the reason. In both cases the engine must remain usable.
TEST_F(PluginTest, StoreStepFailurePassesWithTheRegistryUnlocked)
{
    connectStorage();
    engine->addStorePreProcessor("rule", new Throwing);
    Config copy = workingCopy();
    EXPECT_THROW(engine->saveConfiguration(&copy, false), vek::Exception);
    engine->addStorePreProcessor("rule", new Marker("after")); // would wait for ever on a held lock
    EXPECT_TRUE(saved.isEmpty());

    // A load that writes back catches it: the loaded document stays in force.
    engine->setUpgrader(vek::test::testChain());
    // The document has the older version 12, so loading it upgrades it and then saves the result,
    // which runs into the throwing step registered above.
    engine->loadNewConfiguration_slot(vek::test::compactJson(vek::test::goldenDocument("stored-v12.json")));
    EXPECT_TRUE(engine->isLoaded());
    const auto failed = log.logged(2555);
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(LogProbe::field(failed[0], "reason"), "store step failed");
}

struct RevertRow
{
    const char *name;
    const char *item;
    // A plain text names a top-level field, a list names an option inside "option_values". The row
    // with "level" as a plain text expects the option to be reset too.
    QVariantList invalidFields;
    const char *expected; // null: an invalid "name" is expected besides
    bool unchanged;
    // Message ids the call must log, one entry for each occurrence; the other ids checked must not
    // be logged.
    QList<quint64> logIds;
};

TEST_F(PluginTest, RevertToDefaults)
{
    // Rule 1 of the default document: name "Default rule", option level 2 (a double, as read from JSON).
    const RevertRow rows[] = {
        { "top-level field", R"({"id": 1, "name": 42, "option_values": {"level": 2}})", { "name" },
            R"({"id": 1, "name": "Default rule", "option_values": {"level": 2}})", false, { 4253 } },
        { "option differs", R"({"id": 1, "option_values": {"level": 9, "other": 1}})", { QVariantList { "level" } },
            R"({"id": 1, "option_values": {"level": 2, "other": 1}})", false, { 4254 } },
        { "option without default", R"({"id": 1, "option_values": {"extra": 9}})", { QVariantList { "extra" } },
            R"({"id": 1, "option_values": {}})", false, { 4255 } },
        { "option equal to its default", R"({"id": 1, "option_values": {"level": 2}})", { QVariantList { "level" } },
            R"({"id": 1, "option_values": {"level": 2}})", true, { 4741 } },
        { "option named by a single text", R"({"id": 1, "option_values": {"level": 7}})", { "level" },
            R"({"id": 1, "option_values": {"level": 2}})", false, { 4254 } },
        { "missing options map", R"({"id": 1})", { QVariantList { "level" } },
            R"({"id": 1, "option_values": {"level": 2}})", false, { 4254 } },
        { "item not in the defaults", R"({"id": 8, "name": 42, "option_values": {"level": 9}})",
            { "name", QVariantList { "level" } }, nullptr, false, { 4253, 4255 } },
    };
    const QVariantMap defaults = vek::test::goldenDocument("default.json");
    for (const RevertRow &row : rows) {
        SCOPED_TRACE(row.name);
        QMap<quint64, qsizetype> before;
        // The log keeps growing from row to row, so each row is judged by the difference to these
        // counts.
        for (const quint64 id : { 4253, 4254, 4255, 4741 })
            before[id] = log.logged(id).size();

        QVariantMap item = mapFromJson(row.item);
        // Starts as the opposite of the expected value, so a flag the call never writes is
        // noticed.
        bool unchanged = !row.unchanged;
        engine->revertToDefaults(item, "rule", defaults, row.invalidFields, &unchanged);
        EXPECT_EQ(unchanged, row.unchanged);
        if (row.expected) {
            EXPECT_EQ(vek::variantMapToJson(item), vek::variantMapToJson(mapFromJson(row.expected)));
        } else {
            // With no default to fall back on, "name" stays as a key with an invalid value, while
            // the option is removed and leaves an empty map.
            EXPECT_TRUE(item.contains("name"));
            EXPECT_FALSE(item.value("name").isValid());
            EXPECT_EQ(item.value("option_values").toMap(), QVariantMap());
        }
        for (const quint64 id : { 4253, 4254, 4255, 4741 })
            EXPECT_EQ(log.logged(id).size() - before[id], row.logIds.count(id)) << id;
    }
}

// Registered objects arrive as raw pointers, and their destructors count when the engine deletes
// them.
TEST_F(PluginTest, TheEngineOwnsWhatIsRegistered)
{
    int processorsDeleted = 0;
    int stepsDeleted = 0;
    engine->addPreProcessor("rule", new Marker("R", &processorsDeleted));
    engine->addStorePreProcessor("rule", new Marker("S", &processorsDeleted));
    engine->addStorePreProcessor("workflow", new Marker("T", &processorsDeleted));

    auto *first = new SchemaConfigUpgrader({ new CountedStep(&stepsDeleted) });
    engine->setUpgrader(first);
    // Releasing the old chain before comparing the pointers would destroy the very chain being
    // set.
    engine->setUpgrader(first); // the same chain again stays
    EXPECT_EQ(stepsDeleted, 0);
    engine->setUpgrader(new SchemaConfigUpgrader({ new CountedStep(&stepsDeleted) }));
    EXPECT_EQ(stepsDeleted, 1); // the replaced chain went with its step

    // Takes the three markers of both sides along, and the second chain, which brings the step
    // count from 1 to 2.
    engine.reset();
    EXPECT_EQ(processorsDeleted, 3);
    EXPECT_EQ(stepsDeleted, 2);
}

} // namespace
