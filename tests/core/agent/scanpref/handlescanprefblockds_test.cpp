/*
 * Tests the DS half of the conversion, where the engine's configuration decides between two
 * routes. An empty configuration, or JSON without a schema-version in range, has the policy's own
 * settings converted, workflows first and rules second, with a store after each stage. A
 * configuration with a version in range, or one that is not JSON, is itself sent in a single
 * request, and the answer goes into the rules in one store. Both routes run against scripted
 * answers; further tests make the store fail or change the policy during a conversion.
 */
#include "scanpreffixture.h"

#include <gtest/gtest.h>

namespace {

using vek::test::answerOf;
using vek::test::EngineAnswer;
using vek::test::policyDocument;
using vek::test::PolicyItem;

// Rule 3 overrides its workflow, rule 4 has only its workflow's settings, rule 5 names no workflow.
const QList<PolicyItem> Workflows {
    { 1, 0, R"({"level": 1, "ds.filescan.advanced_setting.depth": 3, "ds.filescan.other": "keep"})" },
    { 2, 0, R"({"ds.filescan.advanced_setting.mode": "a", "dlp.filescan.ccn": true})" },
};
// Rule 3's enabled lies outside advanced_setting and is not part of its request.
const QList<PolicyItem> Rules {
    { 3, 1, R"({"ds.filescan.advanced_setting.depth": 5, "ds.filescan.enabled": true})" },
    { 4, 2, R"({})" },
    { 5, 99, R"({"ds.filescan.advanced_setting.size": 1})" },
};

// Keys lose ds.filescan. but keep advanced_setting. in front. level, ds.filescan.other and
// workflow 2's dlp value are not sent.
const QString WorkflowRequest = R"({"1":{"advanced_setting.depth":3},"2":{"advanced_setting.mode":"a"}})";
// Rule 3 sends its own depth 5 in place of workflow 1's 3, rule 4 sends the mode it takes from
// workflow 2, and rule 5 sends its size alone.
const QString RuleRequest
    = R"({"3":{"advanced_setting.depth":5},"4":{"advanced_setting.mode":"a"},"5":{"advanced_setting.size":1}})";
// Both values differ from the ones sent, 3 becoming 4 and a becoming b, so a document that kept
// the old values would not match.
const QString WorkflowAnswer
    = answerOf({ { "1", R"({"advanced_setting.depth": 4})" }, { "2", R"({"advanced_setting.mode": "b"})" } });
// Rule 4's value equals its converted workflow's and is not stored.
const QString RuleAnswer = answerOf({ { "3", R"({"advanced_setting.depth": 6})" },
    { "4", R"({"advanced_setting.mode": "b"})" }, { "5", R"({"advanced_setting.size": 2})" } });
// Depth 3 equals workflow 1's value and stays out of rule 3.
const QString ImportAnswer
    = answerOf({ { "config", R"({"advanced_setting.depth": 3, "advanced_setting.mode": "b"})" } });

class HandleScanPrefBlockDsTest : public vek::test::ScanPrefFixture
{
};

// The import is chosen for a schema-version above 0 and up to 1: 0.5 and 1.0 take it, while 0, -1
// and 1.5 do not. A number written as text counts too, but other text such as "new" falls back to
// the policy.
TEST_F(HandleScanPrefBlockDsTest, EngineConfigurationChoosesTheCase)
{
    struct Row
    {
        const char *name;
        QString configuration;
        // Shows the route taken: item ids at the top level for the policy, the single key config
        // for the import.
        QString firstRequest;
    };
    // The configuration is sent whole, other keys included. A version of 1.0 is written as 1, and
    // one given as text stays text.
    const Row rows[] = {
        { "empty configuration", "", WorkflowRequest },
        { "no schema-version", R"({"a": 1})", WorkflowRequest },
        { "schema-version 0", R"({"schema-version": 0})", WorkflowRequest },
        { "schema-version -1", R"({"schema-version": -1})", WorkflowRequest },
        { "schema-version 1.5", R"({"schema-version": 1.5})", WorkflowRequest },
        { "schema-version not a number", R"({"schema-version": "new"})", WorkflowRequest },
        { "schema-version 0.5", R"({"schema-version": 0.5, "k": "v"})",
            R"({"config":{"k":"v","schema-version":0.5}})" },
        { "schema-version 1.0", R"({"schema-version": 1.0})", R"({"config":{"schema-version":1}})" },
        { "schema-version as text", R"({"schema-version": "0.5"})", R"({"config":{"schema-version":"0.5"}})" },
        { "text that is not JSON", "invalid", R"({"config":"invalid"})" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        usePolicy(policyDocument(Workflows, Rules));
        // Result 2 ends either route after one request, with nothing stored and 4388 logged, so
        // the rows need to differ only in that request.
        script({ { 2, QString() } });
        EXPECT_TRUE(block("ds_1_linux", 12, row.configuration).dispatch());
        EXPECT_EQ(prefIns(), QStringList { row.firstRequest });
        expectStoredAsGolden(QString());
        EXPECT_EQ(loggedIds(), QList<quint64> { 4388 });
    }
}

// 4381 is logged per workflow, 4567 per rule and 4383 per store. Result 3 is applied here as if it
// were 0, whereas the DLP half cleans up instead. An import logs 4376 per rule and one 4378;
// without rules it still asks the engine, but stores nothing and succeeds with 4377.
TEST_F(HandleScanPrefBlockDsTest, DsConversionTable)
{
    struct Row
    {
        const char *name;
        QString configuration;
        QList<PolicyItem> workflows;
        QList<PolicyItem> rules;
        QList<EngineAnswer> answers;
        bool result;
        QStringList prefIns;
        QString golden; // empty: nothing stored
        QList<quint64> logIds;
    };
    const QList<EngineAnswer> converts { { 0, WorkflowAnswer }, { 0, RuleAnswer } };
    const QList<Row> rows {
        { "converts workflows then rules", "", Workflows, Rules, converts, true, { WorkflowRequest, RuleRequest },
            "ds-converted", { 4381, 4381, 4383, 4567, 4567, 4567, 4383 } },
        { "mismatch is applied like success", "", Workflows, Rules, { { 3, WorkflowAnswer }, { 3, RuleAnswer } }, true,
            { WorkflowRequest, RuleRequest }, "ds-converted", { 4381, 4381, 4383, 4567, 4567, 4567, 4383 } },
        { "no settings", "", { { 1, 0, R"({"ds.filescan.x": 1})" } }, { { 3, 1, "{}" } }, converts, true, {}, "",
            { 4380, 4382 } },
        { "only rules", "", { { 1, 0, R"({"level": 1})" } }, { { 3, 1, R"({"ds.filescan.advanced_setting.a": 1})" } },
            { { 0, answerOf({ { "3", R"({"advanced_setting.a": 2})" } }) } }, true,
            { R"({"3":{"advanced_setting.a":1}})" }, "ds-only-rules", { 4380, 4567, 4383 } },
        { "only workflows is stored twice", "", { { 1, 0, R"({"ds.filescan.advanced_setting.a": 1})" } },
            { { 3, 7, "{}" } }, { { 0, answerOf({ { "1", R"({"advanced_setting.a": 2})" } }) } }, true,
            { R"({"1":{"advanced_setting.a":1}})" }, "ds-only-workflows", { 4381, 4383, 4383 } },
        { "answer omits an item", "", Workflows, {},
            { { 0, answerOf({ { "1", R"({"advanced_setting.depth": 4})" } }) } }, true, { WorkflowRequest },
            "ds-omitted", { 4381, 4381, 4383, 4383 } },
        { "workflows unchanged", "", Workflows, Rules, { { 2, QString() } }, true, { WorkflowRequest }, "", { 4388 } },
        { "workflow conversion failed", "", Workflows, Rules, { { 1, QString() } }, false, { WorkflowRequest }, "",
            { 4387 } },
        { "workflow call failed", "", Workflows, Rules, { { std::nullopt, QString() } }, false, { WorkflowRequest }, "",
            { 4386 } },
        { "unreadable workflow answer stores nothing", "", Workflows, Rules, { { 0, "{\"1\":" } }, false,
            { WorkflowRequest }, "", { 4387 } },
        { "rule call failed keeps the stored workflows", "", Workflows, Rules,
            { { 0, WorkflowAnswer }, { std::nullopt, QString() } }, false, { WorkflowRequest, RuleRequest },
            "ds-workflows-only-stored", { 4381, 4381, 4383, 4386 } },
        { "import into every rule", R"({"schema-version": 1})", Workflows, Rules, { { 0, ImportAnswer } }, true,
            { R"({"config":{"schema-version":1}})" }, "ds-imported", { 4376, 4376, 4376, 4378 } },
        { "import without rules", R"({"schema-version": 1})", Workflows, {}, { { 0, ImportAnswer } }, true,
            { R"({"config":{"schema-version":1}})" }, "", { 4377 } },
        { "import with an unreadable answer", "text", Workflows, Rules, { { 0, QString() } }, false,
            { R"({"config":"text"})" }, "", { 4387 } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        usePolicy(policyDocument(row.workflows, row.rules));
        script(row.answers);
        EXPECT_EQ(block("ds", 12, row.configuration).dispatch(), row.result);
        EXPECT_EQ(prefIns(), row.prefIns);
        expectStoredAsGolden(row.golden);
        EXPECT_EQ(loggedIds(), row.logIds);
    }
}

// 4383 and 4378 are logged even though the store fails; the failure itself is 4384 on the policy
// route and 4379 for the import. With one request per row, the policy route must not go on to the
// rules.
TEST_F(HandleScanPrefBlockDsTest, FailedStoresAreReported)
{
    struct Row
    {
        const char *name;
        QString configuration;
        QList<EngineAnswer> answers;
        QList<quint64> logIds;
    };
    const Row rows[] = {
        { "policy-based", "", { { 0, WorkflowAnswer } }, { 4381, 4381, 4383, 4384 } },
        { "import", R"({"schema-version": 1})", { { 0, ImportAnswer } }, { 4376, 4376, 4376, 4378, 4379 } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        usePolicy(policyDocument(Workflows, Rules));
        const QVariantMap inForceBefore = inForce();
        store.setFailing("setup.upsertConfig", true);
        script(row.answers);
        EXPECT_FALSE(block("ds", 12, row.configuration).dispatch());
        // Switched off again so that the failure does not carry over into the next row.
        store.setFailing("setup.upsertConfig", false);
        EXPECT_EQ(loggedIds(), row.logIds);
        EXPECT_EQ(prefIns().size(), 1);
        EXPECT_EQ(inForce(), inForceBefore);
    }
}

// The edit changes workflow 2's mode from a to z during the first request. The result made from a
// is dropped with 3743, and the second request must carry z.
TEST_F(HandleScanPrefBlockDsTest, EditStoredDuringConversionIsConvertedAgain)
{
    usePolicy(policyDocument(Workflows, {}));
    const QVariantMap edited
        = policyDocument({ Workflows[0], { 2, 0, R"({"ds.filescan.advanced_setting.mode": "z"})" } }, {});
    // Keeps the edit to the first engine call; repeating it would outdate the second result as
    // well.
    bool editStored = false;
    script({ { 0, WorkflowAnswer }, { 0, answerOf({ { "2", R"({"advanced_setting.mode": "y"})" } }) } }, [&] {
        if (!std::exchange(editStored, true))
            store.preload(vek::test::compactJson(edited));
    });
    EXPECT_TRUE(block("ds").dispatch());
    // Index 1 below needs a second request, so a wrong count ends the test here.
    ASSERT_EQ(prefIns().size(), 2);
    EXPECT_TRUE(prefIns()[1].contains(R"("2":{"advanced_setting.mode":"z"})")) << prefIns()[1].toStdString();
    EXPECT_EQ(loggedIds(), (QList<quint64> { 4381, 4381, 3743, 4381, 4381, 4383, 4383 }));
    expectStoredAsGolden("ds-after-edit");
}

} // namespace
