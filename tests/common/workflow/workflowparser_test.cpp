/*
 * Hands small JSON workflow definitions to the parser and the loader and compares the text of
 * whatever exception comes back. A definition with a bad option must be refused again on each
 * repeat through either entry point, so a failed parse may leave nothing behind for a later call
 * to return. The remaining cases fix which fault is reported first and show a good definition
 * being accepted.
 */
#include "common/base/exception.h"
#include "common/workflow/workflowconfiguration.h"
#include "common/workflow/workflowconfigurationloader.h"
#include "common/workflow/workflowparser.h"

#include "tempdir.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <functional>

namespace {

using vek::workflow::WorkflowConfigurationLoader;

// Apart from the select field this matches what AcceptsGoodOptions passes, so the empty "values"
// list is what gets it refused.
const char BadOptions[] = R"({"triggers": {}, "blocks": {"start": {"type": "Empty", "transition": {}}},
    "wf_options": [{"type": "group", "id": "g", "display_name": "G", "fields": [
        {"type": "select", "id": "s", "display_name": "S", "values": []}]}]})";
const char Refusal[] = "Empty values provided for select workflow option";

QJsonObject object(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// Turns the outcome into a string. "<accepted>" stands for no exception, so a parse that wrongly
// succeeds shows up as an ordinary mismatch.
QString refusal(const std::function<void()> &parse)
{
    try {
        parse();
    } catch (const vek::Exception &e) {
        return e.message();
    }
    return QStringLiteral("<accepted>");
}

TEST(WorkflowParserOptionCheck, RefusesBadOptionsEveryTimeAndCachesNothing)
{
    // A second parse of the same content would be answered from the content cache had the first stored it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(refusal([] { vek::workflow::parseWorkflowConfiguration(object(BadOptions)); }), Refusal);
    }
    EXPECT_EQ(refusal([] { WorkflowConfigurationLoader().create(object(BadOptions)); }), Refusal);
}

TEST(WorkflowParserOptionCheck, LoaderRemembersNoPathForARefusedFile)
{
    vek::test::TempDir dir;
    const QString path = dir.writeFile(QStringLiteral("bad.workflow"), BadOptions);

    WorkflowConfigurationLoader loader;
    EXPECT_EQ(refusal([&] { loader.load(path); }), Refusal);
    // Same loader and same path: had the first load recorded the path, this one could be answered
    // without a refusal.
    EXPECT_EQ(refusal([&] { loader.load(path); }), Refusal);
}

TEST(WorkflowParserOptionCheck, OwnChecksComeFirst)
{
    // No "blocks": the parser's own fault is reported, not the option fault behind it.
    EXPECT_EQ(
        refusal([] { vek::workflow::parseWorkflowConfiguration(object(R"({"triggers": {}, "wf_options": {}})")); }),
        QStringLiteral("Missing key in object; key='blocks'"));
}

TEST(WorkflowParserOptionCheck, AcceptsGoodOptions)
{
    const auto *configuration = vek::workflow::parseWorkflowConfiguration(
        object(R"({"triggers": {}, "blocks": {"start": {"type": "Empty", "transition": {}}},
                   "wf_options": [{"type": "group", "id": "g", "display_name": "G", "fields": []}]})"));
    ASSERT_NE(configuration, nullptr);
    EXPECT_NE(configuration->block(QStringLiteral("start")), nullptr);
}

} // namespace
