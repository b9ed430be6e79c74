/*
 * Runs the scan-preference conversion against a scripted engine and checks its return value, the
 * requests it sent, the documents it stored and the ids it logged. A test typically puts a policy
 * in force, queues the engine's answers and then calls dispatch(). Workflows are converted and
 * stored first, rules second, and a rule's request carries its workflow's values from before their
 * conversion. Some tests change the policy during an engine call and expect the conversion to
 * start again from the edited document. The last ones pass the values through workflow options and
 * leave out a needed service.
 */
#include "scanpreffixture.h"

#include "common/workflow/blockoption.h"
#include "core/agent/scanpref/scanprefdocument.h"

#include <gtest/gtest.h>

namespace {

using vek::test::answerOf;
using vek::test::EngineAnswer;
using vek::test::policyDocument;
using vek::test::PolicyItem;

// Workflow 1 holds core settings beside its preferences; rule 3 overrides its workflow, rule 4 has only its
// workflow's values and rule 5 names no workflow.
const QList<PolicyItem> Workflows {
    { 1, 0,
        R"({"level": 1, "dlp.filescan.ccn": true, "dlp.filescan.timeout": 30, "dlp.filescan.certainty_threshold": 50,
            "dlp.filescan.watermark.text": "", "dlp.filescan.regex": "old"})" },
    { 2, 0, R"({"dlp.filescan.ssn": false, "dlp.filescan.watermark.text": "kept", "ds.filescan.x": 1})" },
};
// Rule 3's nameformat has the dlp.filescan. prefix but appears in no request. There is no workflow
// 99, so rule 5 has nothing to inherit.
const QList<PolicyItem> Rules {
    { 3, 1, R"({"dlp.filescan.ccn": false, "dlp.filescan.nameformat": "n"})" },
    { 4, 2, R"({})" },
    { 5, 99, R"({"dlp.filescan.context": "x"})" },
};

// Keys are sent without dlp.filescan. and in alphabetical order. level and ds.filescan.x lack that
// prefix, timeout is not sent although it has it, and certainty_threshold is left out at interface
// version 12.
const QString WorkflowRequest12
    = R"({"1":{"ccn":true,"regex":"old","watermark.text":""},"2":{"ssn":false,"watermark.text":"kept"}})";
// The same workflows at interface version 13: the one difference is workflow 1's
// certainty_threshold.
const QString WorkflowRequest13
    = R"({"1":{"ccn":true,"certainty_threshold":50,"regex":"old","watermark.text":""},"2":{"ssn":false,"watermark.text":"kept"}})";
// Rules are sent merged over their workflow. Rule 3 takes regex and watermark.text from workflow 1
// but replaces ccn true by its own false; rule 4, empty itself, becomes a copy of workflow 2's two
// values.
const QString RuleRequest12
    = R"({"3":{"ccn":false,"regex":"old","watermark.text":""},"4":{"ssn":false,"watermark.text":"kept"},"5":{"context":"x"}})";

// Answers use new key names without the prefix: ccn.on is stored as dlp.filescan.ccn.on. The
// regexlist mixes two empty names, one given name and one entry without a name key, so the golden
// document covers each kind.
const QString WorkflowAnswer = answerOf({ { "1", R"({"ccn.on": true, "watermark.text": "",
        "scan.regex.regexlist": [{"name": ""}, {"name": "mine"}, {"name": ""}, {"pattern": "p"}]})" },
    { "2", R"({"ssn.on": false, "watermark.text": "kept"})" } });
// Rule 4's value equals its converted workflow's and is not stored; rule 5 keeps all.
const QString RuleAnswer = answerOf({ { "3", R"({"ccn.on": false})" }, { "4", R"({"ssn.on": false})" },
    { "5", R"({"context.on": "x", "ssn.on": false})" } });

// One run: engine id, interface version, policy and scripted answers go in; the remaining fields
// are what must come out.
struct Row
{
    const char *name;
    QString engineId;
    int interfaceVersion;
    QList<PolicyItem> workflows;
    QList<PolicyItem> rules;
    // Served in the order of the requests. An answer holds a result code and a text; std::nullopt
    // as the code stands for a failed call. The rows use 0 and 4 for a conversion, 2 for nothing
    // to change, 3 for a mismatch and 1 for a failed conversion.
    QList<EngineAnswer> answers;
    // True also covers a skipped engine, missing preferences and an unchanged answer; the rows
    // expect false for a failed call, a failed conversion or an unreadable answer.
    bool result;
    // An empty list means that the engine must not be asked at all.
    QStringList prefIns;
    QString golden; // empty: nothing stored
    // In order. A full run logs 3751 per item and 3749 per store: two workflows give 3751, 3751,
    // 3749, then three rules add 3751 three times and 3749.
    QList<quint64> logIds;
};

class HandleScanPrefBlockTest : public vek::test::ScanPrefFixture
{
};

// Result 2 for the workflows ends the whole run with true and no rule request, and a failure there
// ends it with false and nothing stored. A failure in the rule stage comes after the workflows
// were stored and does not undo that, which is why those rows expect both false and a golden
// document.
TEST_F(HandleScanPrefBlockTest, DlpConversionTable)
{
    const QList<EngineAnswer> converts { { 0, WorkflowAnswer }, { 0, RuleAnswer } };
    const QList<Row> rows {
        { "dlp id converts workflows then rules", "dlp", 12, Workflows, Rules, converts, true,
            { WorkflowRequest12, RuleRequest12 }, "dlp-converted", { 3751, 3751, 3749, 3751, 3751, 3751, 3749 } },
        { "result 4 counts as success", "dlp_2_linux", 12, Workflows, Rules,
            { { 4, WorkflowAnswer }, { 4, RuleAnswer } }, true, { WorkflowRequest12, RuleRequest12 }, "dlp-converted",
            { 3751, 3751, 3749, 3751, 3751, 3751, 3749 } },
        { "upper-case DLP is skipped", "DLP", 12, Workflows, Rules, converts, true, {}, "", { 3741 } },
        { "anti-malware id is skipped", "av_1_linux", 12, Workflows, Rules, converts, true, {}, "", { 3741 } },
        { "empty id is skipped", "", 12, Workflows, Rules, converts, true, {}, "", { 3741 } },
        { "ds id takes the DS half", "ds_1_linux", 12, Workflows, Rules, converts, true, {}, "", { 4380, 4382 } },
        { "interface 13 sends and drops the threshold", "dlp", 13, Workflows, { { 4, 2, "{}" } },
            { { 0, answerOf({ { "1", R"({"ccn.on": true})" } }) }, { 2, QString() } }, true,
            { WorkflowRequest13, R"({"4":{"ssn":false,"watermark.text":"kept"}})" }, "dlp-interface13",
            { 3751, 3751, 3749, 4565 } },
        { "no preferences", "dlp", 12, { { 1, 0, R"({"level": 2, "dlp.filescan.timeout": 5})" } },
            { { 3, 1, R"({"dlp.filescan.nameformat": "n"})" } }, converts, true, {}, "", { 3744, 3765 } },
        { "only rules", "dlp", 12, { { 1, 0, R"({"level": 2})" } }, { { 3, 1, R"({"dlp.filescan.ccn": true})" } },
            { { 0, answerOf({ { "3", R"({"ccn.on": true})" } }) } }, true, { R"({"3":{"ccn":true}})" },
            "dlp-only-rules", { 3744, 3751, 3749 } },
        { "only workflows is stored twice", "dlp", 12, { { 1, 0, R"({"dlp.filescan.ccn": true})" } },
            { { 3, 7, R"({"level": 1})" } }, { { 0, answerOf({ { "1", R"({"ccn.on": true})" } }) } }, true,
            { R"({"1":{"ccn":true}})" }, "dlp-only-workflows", { 3751, 3749, 3749 } },
        { "answer omits an item", "dlp", 12, Workflows, {}, { { 0, answerOf({ { "1", R"({"ccn.on": true})" } }) } },
            true, { WorkflowRequest12 }, "dlp-omitted", { 3751, 3751, 3749, 3749 } },
        { "mismatch cleans up", "dlp", 12, Workflows, Rules, { { 3, QString() }, { 2, QString() } }, true,
            { WorkflowRequest12, RuleRequest12 }, "dlp-mismatch", { 3750, 3752, 3749, 4565 } },
        { "workflows unchanged", "dlp", 12, Workflows, Rules, { { 2, QString() } }, true, { WorkflowRequest12 }, "",
            { 3748 } },
        { "workflow conversion failed", "dlp", 12, Workflows, Rules, { { 1, QString() } }, false, { WorkflowRequest12 },
            "", { 3747 } },
        { "workflow call failed", "dlp", 12, Workflows, Rules, { { std::nullopt, QString() } }, false,
            { WorkflowRequest12 }, "", { 3746 } },
        { "rule conversion failed after the workflows were stored", "dlp", 12, Workflows, Rules,
            { { 0, WorkflowAnswer }, { 1, QString() } }, false, { WorkflowRequest12, RuleRequest12 },
            "dlp-workflows-only-stored", { 3751, 3751, 3749, 4564 } },
        { "rule call failed", "dlp", 12, Workflows, Rules, { { 0, WorkflowAnswer }, { std::nullopt, QString() } },
            false, { WorkflowRequest12, RuleRequest12 }, "dlp-workflows-only-stored", { 3751, 3751, 3749, 4563 } },
        { "unreadable workflow answer stores nothing", "dlp", 12, Workflows, Rules, { { 0, "not json" } }, false,
            { WorkflowRequest12 }, "", { 3747 } },
        { "answer that is a list stores nothing", "dlp", 12, Workflows, Rules, { { 0, "[1]" } }, false,
            { WorkflowRequest12 }, "", { 3747 } },
        { "unreadable rule answer keeps the rules", "dlp", 12, Workflows, Rules,
            { { 0, WorkflowAnswer }, { 0, QString() } }, false, { WorkflowRequest12, RuleRequest12 },
            "dlp-workflows-only-stored", { 3751, 3751, 3749, 4564 } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Set anew for each row before the block runs, so that no row works on a document
        // converted by the one before it.
        usePolicy(policyDocument(row.workflows, row.rules));
        script(row.answers);
        EXPECT_EQ(block(row.engineId, row.interfaceVersion).dispatch(), row.result);
        EXPECT_EQ(prefIns(), row.prefIns);
        expectStoredAsGolden(row.golden);
        EXPECT_EQ(loggedIds(), row.logIds);
    }
}

// The text breaks off after a key, so it cannot be parsed although the engine reported result 0.
// The workflows are stored by then, and the log entry must carry the rule request, the one whose
// answer was unusable.
TEST_F(HandleScanPrefBlockTest, UnreadableAnswerIsLoggedAsAFailedConversion)
{
    usePolicy(policyDocument(Workflows, Rules));
    script({ { 0, WorkflowAnswer }, { 0, "{\"3\"" } });
    EXPECT_FALSE(block("dlp").dispatch());
    EXPECT_EQ(loggedField(4564, "error_msg"), "Invalid conversion answer");
    EXPECT_EQ(loggedField(4564, "prefIn"), RuleRequest12);
}

// 3749 is logged even though the store fails, so it does not prove a stored document; 4566 after
// it reports the failure. The single request shows that the rules are not sent once storing the
// workflows has failed.
TEST_F(HandleScanPrefBlockTest, FailedStoreKeepsTheEngineConfiguration)
{
    usePolicy(policyDocument(Workflows, Rules));
    // Taken before the store is made to fail, to compare with after the run.
    const QVariantMap inForceBefore = inForce();
    store.setFailing("setup.upsertConfig", true);
    script({ { 0, WorkflowAnswer }, { 0, RuleAnswer } });
    EXPECT_FALSE(block("dlp").dispatch());
    EXPECT_EQ(loggedIds(), (QList<quint64> { 3751, 3751, 3749, 4566 }));
    EXPECT_EQ(prefIns().size(), 1);
    EXPECT_EQ(inForce(), inForceBefore);
}

// The first conversion ends in 3743 instead of 3749: its result is dropped because the policy is
// no longer the one it was made from. The second request is built from the edit and so holds both
// of workflow 2's new values.
TEST_F(HandleScanPrefBlockTest, EditStoredDuringConversionIsKeptAndConvertedAgain)
{
    usePolicy(policyDocument(Workflows, {}));
    // Someone adds a preference to workflow 2 while the engine works on the first request.
    const QVariantMap edited
        = policyDocument({ Workflows[0], { 2, 0, R"({"dlp.filescan.ssn": true, "dlp.filescan.ccn": true})" } }, {});
    // Limits the edit to the first engine call: std::exchange returns the old value, false at
    // first and true afterwards. Another edit during the second call would make that result
    // outdated too.
    bool editStored = false;
    script({ { 0, WorkflowAnswer }, { 0, answerOf({ { "2", R"({"ssn.on": true, "ccn.on": true})" } }) } }, [&] {
        if (!std::exchange(editStored, true))
            store.preload(vek::test::compactJson(edited));
    });
    EXPECT_TRUE(block("dlp").dispatch());
    // ASSERT stops the test here, because index 1 below needs a second request.
    ASSERT_EQ(prefIns().size(), 2);
    EXPECT_TRUE(prefIns()[1].contains(R"("2":{"ccn":true,"ssn":true})")) << prefIns()[1].toStdString();
    EXPECT_EQ(loggedIds(), (QList<quint64> { 3751, 3751, 3743, 3751, 3751, 3749, 3749 }));
    // The stored documents: the edit, then the conversion of the edit (twice: workflows only).
    expectStoredAsGolden("dlp-after-edit");
}

// The policy changes during each engine call, so no result fits the document it was made from.
// After the first try and MaxRestarts further ones the block logs 3745, returns false and has
// stored nothing of its own.
TEST_F(HandleScanPrefBlockTest, ConversionGivesUpWhenThePolicyKeepsChanging)
{
    usePolicy(policyDocument(Workflows, {}));
    // Also the number of spaces appended to the JSON, one at the first edit and two at the second,
    // so the stored text differs each time while its content stays the same.
    int edits = 0;
    script({ { 0, WorkflowAnswer }, { 0, WorkflowAnswer }, { 0, WorkflowAnswer }, { 0, WorkflowAnswer },
               { 0, WorkflowAnswer } },
        [&] {
            ++edits;
            store.preload(vek::test::compactJson(policyDocument(
                              { { 1, 0, R"({"dlp.filescan.ccn": true})" }, { 2, 0, R"({"level": 0})" } }, {}))
                + QString(edits, QLatin1Char(' ')));
        });
    EXPECT_FALSE(block("dlp").dispatch());
    EXPECT_EQ(prefIns().size(), 1 + vek::core::HandleScanPrefBlock::MaxRestarts);
    const QList<quint64> ids = loggedIds();
    EXPECT_EQ(ids.count(3743), vek::core::HandleScanPrefBlock::MaxRestarts);
    EXPECT_EQ(ids.count(3745), 1);
    EXPECT_EQ(ids.count(3749), 0);
    EXPECT_EQ(storedSince().size(), 1 + vek::core::HandleScanPrefBlock::MaxRestarts); // the edits only
}

// The option values of a stored document's section, by item id.
QVariantMap optionsOf(const QVariant &document, const QString &section)
{
    // Keyed by id, so the comparison does not depend on the order of the items.
    QVariantMap options;
    for (const QVariant &item : vek::core::scanpref::sectionItems(document.toMap(), section))
        options.insert(item.toMap().value("id").toString(), item.toMap().value("option_values"));
    return options;
}

// Only the rule stage is repeated; no second workflow request follows 3743. In the dlp row the
// rule first goes out with ssn true, then after the edit with ssn false, both times with ccn true
// from the workflow. The last answer's ccn.on equals the converted workflow's value and is left
// out, so rule 3 ends with ssn.on false alone.
TEST_F(HandleScanPrefBlockTest, EditDuringTheRuleStageConvertsTheRulesOnce)
{
    using namespace vek::core::scanpref;
    // While the engine converts the rules, another instance stores the converted workflows with the only rule's
    // options replaced.
    const auto editRule = [this](const char *options) {
        // The edit becomes the callback of one scripted answer and so belongs to that request
        // only. Capturing the plain pointer works because the callers pass string literals.
        return [this, options] {
            storeEdit([options](QVariantMap &document) {
                QVariantList rules = sectionItems(document, RuleSection);
                QVariantMap rule = rules.value(0).toMap();
                rule.insert("option_values", vek::test::mapFromJson(options));
                // Overwrites the option values alone, so the rule keeps its id and its workflow.
                // Storing a list of one rule loses nothing, as these policies have just one.
                setSectionItems(document, RuleSection, { rule });
            });
        };
    };
    struct EditRow
    {
        // Serves as trace label and as the engine id given to block().
        const char *name;
        QList<PolicyItem> workflows;
        QList<PolicyItem> rules;
        QList<EngineAnswer> answers;
        QStringList prefIns;
        const char *workflowsAfter;
        const char *rulesAfter;
        QList<quint64> logIds;
    };
    const EditRow rows[] = {
        { "dlp", { { 1, 0, R"({"level": 1, "dlp.filescan.ccn": true})" } },
            { { 3, 1, R"({"dlp.filescan.ssn": true})" } },
            { { 0, answerOf({ { "1", R"({"ccn.on": true})" } }) },
                { 0, answerOf({ { "3", R"({"ccn.on": true, "ssn.on": true})" } }),
                    editRule(R"({"dlp.filescan.ssn": false})") },
                { 0, answerOf({ { "3", R"({"ccn.on": true, "ssn.on": false})" } }) } },
            { R"({"1":{"ccn":true}})", R"({"3":{"ccn":true,"ssn":true}})", R"({"3":{"ccn":true,"ssn":false}})" },
            R"({"1": {"level": 1, "dlp.filescan.ccn.on": true}})", R"({"3": {"dlp.filescan.ssn.on": false}})",
            { 3751, 3749, 3751, 3743, 3751, 3749 } },
        { "ds", { { 1, 0, R"({"level": 1, "ds.filescan.advanced_setting.depth": 3})" } },
            { { 3, 1, R"({"ds.filescan.advanced_setting.size": 1})" } },
            { { 0, answerOf({ { "1", R"({"advanced_setting.depth": 4})" } }) },
                { 0, answerOf({ { "3", R"({"advanced_setting.depth": 4, "advanced_setting.size": 2})" } }),
                    editRule(R"({"ds.filescan.advanced_setting.size": 6})") },
                { 0, answerOf({ { "3", R"({"advanced_setting.depth": 4, "advanced_setting.size": 7})" } }) } },
            { R"({"1":{"advanced_setting.depth":3}})",
                R"({"3":{"advanced_setting.depth":3,"advanced_setting.size":1}})",
                R"({"3":{"advanced_setting.depth":3,"advanced_setting.size":6}})" },
            R"({"1": {"level": 1, "ds.filescan.advanced_setting.depth": 4}})",
            R"({"3": {"ds.filescan.advanced_setting.size": 7}})", { 4381, 4383, 4567, 3743, 4567, 4383 } },
    };
    for (const EditRow &row : rows) {
        SCOPED_TRACE(row.name);
        usePolicy(policyDocument(row.workflows, row.rules));
        script(row.answers);
        EXPECT_TRUE(block(row.name).dispatch());
        // The restart sends the edited rule over the workflow's values from before their conversion.
        EXPECT_EQ(prefIns(), row.prefIns);
        EXPECT_EQ(loggedIds(), row.logIds);
        const QVariantList stored = storedSince();
        // ASSERT is needed because last() must not be called on an empty list.
        ASSERT_EQ(stored.size(), 3); // the workflows, the edit, the rules
        EXPECT_EQ(optionsOf(stored.last(), WorkflowSection), vek::test::mapFromJson(row.workflowsAfter));
        EXPECT_EQ(optionsOf(stored.last(), RuleSection), vek::test::mapFromJson(row.rulesAfter));
    }
}

// The block as a workflow would run it: its options declared where the type is registered.
class OptionBlock : public vek::core::HandleScanPrefBlock
{
public:
    // These values differ from those the test hands to run(), so its request can match only if the
    // options replace them.
    explicit OptionBlock(vek::workflow::WorkflowContext *context)
        : HandleScanPrefBlock(QStringLiteral("av"), QStringLiteral("0"), QString(), 0, context)
    {
        using vek::workflow::BlockOption;
        // The test gives the options declared with 0 and leaves out engineconfig, declared with 1;
        // the run must still succeed.
        for (const char *name : { "engine", "prefschemaversion" })
            m_optionDefinitions.insert(name, BlockOption { name, 0, BlockOption::Literal, BlockOption::String });
        // Only the DS engine has a configuration.
        m_optionDefinitions.insert(
            "engineconfig", BlockOption { "engineconfig", 1, BlockOption::Literal, BlockOption::String });
        m_optionDefinitions.insert("engineinterfaceversion",
            BlockOption { "engineinterfaceversion", 0, BlockOption::Literal, BlockOption::Integer });
    }
};

// Creates the block by its type name and calls run() instead of dispatch(). The text 2.5 must
// reach the engine as a number, and certainty_threshold in the request shows that interface
// version 13 arrived as well.
TEST_F(HandleScanPrefBlockTest, ExecuteTakesItsValuesFromTheOptions)
{
    usePolicy(policyDocument(Workflows, {}));
    // Result 2 ends the run after the first request, so one answer is enough.
    script({ { 2, QString() } });
    const vek::workflow::BlockRegistry types { { "HandleScanPref",
        [](vek::workflow::WorkflowContext *c) -> vek::workflow::BaseWorkflowBlock * { return new OptionBlock(c); } } };
    // The factory hands out a raw pointer made with new; the unique_ptr owns it from here.
    std::unique_ptr<vek::workflow::BaseWorkflowBlock> created(
        vek::workflow::createBlock(types, "HandleScanPref", &context));
    ASSERT_TRUE(created);
    EXPECT_TRUE(created->run(
        { { "engine", "dlp_3_linux" }, { "prefschemaversion", "2.5" }, { "engineinterfaceversion", 13 } }));
    ASSERT_EQ(requests().size(), 1);
    EXPECT_EQ(requests()[0].value("engine_id").toString(), "dlp_3_linux");
    EXPECT_EQ(requests()[0].value("pref_schema_version").toDouble(), 2.5);
    EXPECT_EQ(requests()[0].value("pref_in").toString(), WorkflowRequest13);
}

// Only storage and the kernel are registered. The run must end with false before a request is
// sent, and 3742 must name the service that was not found.
TEST_F(HandleScanPrefBlockTest, MissingServiceEndsTheConversion)
{
    usePolicy(policyDocument(Workflows, Rules));
    vek::ServiceRegistry partial;
    partial.add(storage.get());
    partial.add(&kernel);
    vek::workflow::WorkflowContext withoutEngine;
    withoutEngine.setServiceRegistry(&partial);
    vek::core::HandleScanPrefBlock converter("dlp", "0", QString(), 12, &withoutEngine);
    EXPECT_FALSE(converter.dispatch());
    EXPECT_EQ(loggedIds(), QList<quint64> { 3742 });
    EXPECT_EQ(loggedField(3742, "service"), "SchemaConfig");
    EXPECT_TRUE(requests().isEmpty());
}

} // namespace
