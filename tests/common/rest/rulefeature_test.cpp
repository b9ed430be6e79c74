/*
 * Tests how the rule feature builds workflow forms from published engine data, how its generic
 * entity operations answer, and how it turns the schema engine's items into rules. The form tests
 * need no schema engine and pass null for it: data goes in through setEngineConfigData() and comes
 * out through buildWorkflowUi(). The rule test gives the feature a loaded engine and reads rules()
 * from it. One test publishes and builds on two threads at once.
 */
#include "common/rest/rulefeature.h"
#include "rulepolicy.h"
#include "waituntil.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>

namespace {

using vek::rest::Rule;
using vek::rest::RuleFeature;

// Comparing indented text lets a mismatch show up line by line. Qt sorts the keys of a JSON
// object, so the order in which a form's keys were inserted does not matter, while the order of
// its fields does.
QString indentedJson(const QVariantList &list)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray::fromVariantList(list)).toJson(QJsonDocument::Indented));
}

// Uses EXPECT because the fatal assertions of GoogleTest cannot be used in a function that returns
// a value. A file that fails to open or parse is reported and gives an empty map.
QVariantMap goldenCase(const std::string &name)
{
    QFile file(QStringLiteral(VEK_WORKFLOWUI_TEST_DATA "/%1.json").arg(QString::fromStdString(name)));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << name << ": " << error.errorString().toStdString();
    return document.object().toVariantMap();
}

QVariantList buildForm(RuleFeature &feature, const QVariantMap &workflow)
{
    // The list starts with a stray entry, so every test that builds a form this way also checks
    // that the build replaces the content instead of appending to it.
    QVariantList form { QStringLiteral("left from before") };
    feature.buildWorkflowUi(workflow, &form);
    return form;
}

// Each file holds the published engine data, a workflow definition and the form expected from them.
class WorkflowUiGolden : public ::testing::TestWithParam<std::string>
{
};

TEST_P(WorkflowUiGolden, BuildsTheExpectedForm)
{
    const QVariantMap golden = goldenCase(GetParam());
    RuleFeature feature(nullptr, nullptr);
    const QVariantMap data = golden.value("engine_data").toMap();
    // All data is published before the build, as the form is made from what is known at that
    // moment.
    for (auto it = data.constBegin(); it != data.constEnd(); ++it)
        feature.setEngineConfigData(it.key(), it.value());
    EXPECT_EQ(indentedJson(buildForm(feature, golden.value("workflow").toMap())),
        indentedJson(golden.value("form").toList()));
}

// Each name serves both as the file name without its ending and as the suffix of the test name, so
// it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Forms, WorkflowUiGolden,
    ::testing::Values("no_options", "empty_options", "containers", "repeater_engine_data", "nested_repeaters",
        "empty_repeaters", "template_without_id"),
    [](const ::testing::TestParamInfo<std::string> &info) { return info.param; });

// The repeater makes one field for each published item and puts the item's id in front: an item
// with id "g0" gives the field "g0.on".
const char *const FileGroupForm = R"({"wf_options": [{"type": "group", "id": "fg", "display_name": "FG", "fields": [
    {"type": "repeater", "id": "r", "values": "%FG_CONFIG%", "key": "id", "fields": [
        {"type": "bool", "id": "on", "display_name": "%name%"}]}]}]})";

// Reads the fields of the first group only. An empty form gives an empty list, since value(0)
// falls back to an invalid variant.
QStringList fieldIds(const QVariantList &form)
{
    QStringList ids;
    for (const QVariant &field : form.value(0).toMap().value("fields").toList())
        ids << field.toMap().value("id").toString();
    return ids;
}

QVariantList fileGroups(int count)
{
    QVariantList groups;
    for (int i = 0; i < count; ++i)
        groups << QVariantMap { { "id", QStringLiteral("g%1").arg(i) }, { "name", QStringLiteral("Group %1").arg(i) } };
    return groups;
}

TEST(RuleFeatureForm, DataPublishedAfterABuildShowsInTheNextOne)
{
    RuleFeature feature(nullptr, nullptr);
    const QVariantMap workflow = QJsonDocument::fromJson(FileGroupForm).object().toVariantMap();
    feature.setEngineConfigData("FG_CONFIG", fileGroups(1));
    const QVariantList first = buildForm(feature, workflow);
    feature.setEngineConfigData("FG_CONFIG", fileGroups(2));
    // Checked after the second publication on purpose: a form already built keeps the one field it
    // had.
    EXPECT_EQ(fieldIds(first), QStringList { "g0.on" });
    EXPECT_EQ(fieldIds(buildForm(feature, workflow)), (QStringList { "g0.on", "g1.on" }));
    // A later value replaces the earlier one under its key.
    feature.setEngineConfigData("FG_CONFIG", QVariantList());
    EXPECT_EQ(fieldIds(buildForm(feature, workflow)), QStringList());
}

// Engines publish their data on their own threads while the schema engine's thread builds forms.
TEST(RuleFeatureForm, PublishingWhileFormsAreBuiltOnAnotherThread)
{
    RuleFeature feature(nullptr, nullptr);
    const QVariantMap workflow = QJsonDocument::fromJson(FileGroupForm).object().toVariantMap();
    // Published before the thread starts, so that even the first build finds a group.
    feature.setEngineConfigData("FG_CONFIG", fileGroups(1));
    std::atomic<bool> stop { false };
    vek::test::DeadlineThread publisher("publisher", [&] {
        for (int round = 0; !stop.load(); ++round) {
            // The count runs through 1, 2, 3 and is never 0, which is what allows the builder to
            // expect between one and three fields whenever it looks.
            feature.setEngineConfigData("FG_CONFIG", fileGroups(1 + round % 3));
            // Adds further keys during the first five rounds, so the set of published entries
            // grows while forms read it, and is not merely overwritten.
            feature.setEngineConfigData(QStringLiteral("OTHER_%1").arg(round % 5), round);
        }
    });
    vek::test::runWithDeadline(
        "form builder",
        [&] {
            for (int build = 0; build < 300; ++build) {
                const qsizetype size = fieldIds(buildForm(feature, workflow)).size();
                EXPECT_TRUE(size >= 1 && size <= 3) << size;
            }
        },
        60000);
    // Must come before finish(), as the publisher loops until it sees the flag.
    stop = true;
    publisher.finish(10000);
}

// For zones, rules and workflows the reads are empty and add() gives no id, yet update and removal
// report success. The error text stays empty throughout, so a caller cannot take the 0 from add()
// as an explained failure.
TEST(RuleFeatureEntities, GenericOperationsChangeNothing)
{
    RuleFeature feature(nullptr, nullptr);
    QString error;
    for (const auto type : { vek::rest::ZONE, vek::rest::RULE, vek::rest::WORKFLOW }) {
        SCOPED_TRACE(type);
        EXPECT_EQ(feature.get(type, 1), QVariantMap());
        EXPECT_EQ(feature.list(type), QVariantList());
        EXPECT_EQ(feature.add(type, { { "name", "x" } }, &error, QString()), 0u);
        EXPECT_TRUE(feature.update(type, 1, { { "name", "x" } }, &error, QString()));
        EXPECT_TRUE(feature.remove(&error, type, 1, QString()));
        EXPECT_EQ(error, QString());
    }
}

TEST(RuleFeatureRules, ZonesAndWorkflowsComeFromTheEnginesItems)
{
    // The ids stand in the order 4, 2, 3 so that a result sorted by id would be noticed. The
    // engine has only zone 1 and workflow 1, so zone 9 and workflow 5 refer to nothing.
    const auto engine = vek::test::rulePolicyEngine(R"([
      {"id": 4, "active": true, "name": "Known", "zone_id": 1, "workflow_id": 1, "allow_cert": true,
       "allow_cert.cert": "web"},
      {"id": 2, "active": true, "name": "Unknown zone", "zone_id": 9, "workflow_id": 1, "allow_cert": false,
       "allow_cert.cert": null},
      {"id": 3, "active": true, "name": "Nothing referred", "zone_id": 0, "workflow_id": 5, "allow_cert": true,
       "allow_cert.cert": "None"}])");
    RuleFeature feature(nullptr, engine.get());
    const QList<Rule> rules = feature.rules();
    ASSERT_EQ(rules.size(), 3);

    struct Expected
    {
        quint64 id;
        const char *name;
        quint64 zoneId;
        const char *zoneName;
        quint64 workflowId;
        const char *workflowName;
        const char *cert;
    };
    // A reference that finds nothing becomes id 0 with an empty name, not the dangling 9 or 5. A
    // null certificate becomes an empty text, while the text "None" is kept as it is.
    const Expected expected[] = {
        { 4, "Known", 1, "Office", 1, "Files", "web" },
        { 2, "Unknown zone", 0, "", 1, "Files", "" },
        { 3, "Nothing referred", 0, "", 0, "", "None" },
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].name);
        const Rule &rule = rules.at(i);
        EXPECT_EQ(rule.id, expected[i].id);
        EXPECT_EQ(rule.name, QString::fromUtf8(expected[i].name));
        EXPECT_EQ(rule.zone.id, expected[i].zoneId);
        EXPECT_EQ(rule.zone.name, QString::fromUtf8(expected[i].zoneName));
        EXPECT_EQ(rule.workflow.id, expected[i].workflowId);
        EXPECT_EQ(rule.workflow.name, QString::fromUtf8(expected[i].workflowName));
        EXPECT_EQ(rule.cert, QString::fromUtf8(expected[i].cert));
    }
    EXPECT_EQ(rules.first().zone.networks, QSet<QString> { "10.0.0.0/8" });
}

} // namespace
