/*
 * Checks the built-in filescan_all workflow template, both as raw JSON and as a loaded
 * configuration. Each test reads the resource afresh, so the tests share only the path and two
 * small lookup helpers. One test takes the template through the option check, the loader and the
 * validator; the others look for the pages, field ids and placeholders it must carry.
 */
#include "common/rest/workflowoptions/workflowoptionsdefinition.h"
#include "common/workflow/workflowconfiguration.h"
#include "common/workflow/workflowconfigurationloader.h"
#include "common/workflow/workflowparser.h"
#include "common/workflow/workflowvalidator.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

const QString TemplatePath = QStringLiteral(":/workflows/filescan_all.workflow");

// Takes the first page with this id. An unknown id gives an empty object, whose "fields" then read
// as an empty array.
QJsonObject page(const QJsonObject &definition, const QString &id)
{
    for (const QJsonValue &entry : definition.value("wf_options").toArray()) {
        if (entry.toObject().value("id").toString() == id)
            return entry.toObject();
    }
    return {};
}

QStringList ids(const QJsonArray &fields)
{
    QStringList result;
    for (const QJsonValue &field : fields)
        result << field.toObject().value("id").toString();
    return result;
}

TEST(WorkflowTemplate, LoadsPassesTheOptionCheckAndValidatesWithTheHostBlocks)
{
    const QJsonObject definition = vek::workflow::readDefinitionFile(TemplatePath);
    EXPECT_TRUE(definition.value("default").toBool());
    EXPECT_NO_THROW(vek::rest::checkWorkflowOptionsDefinition(definition));

    vek::workflow::WorkflowConfiguration *configuration = nullptr;
    ASSERT_NO_THROW(configuration = vek::workflow::WorkflowConfigurationLoader().load(TemplatePath));
    // The registry names just these two block types, so the template has to validate with nothing
    // else registered.
    const vek::workflow::BlockRegistry registry { { QStringLiteral("ScanFile"), {} },
        { QStringLiteral("Finish"), {} } };
    vek::workflow::WorkflowValidator validator(&registry);
    EXPECT_EQ(validator.validate(configuration), QStringList());
}

TEST(WorkflowTemplate, PagesCarryWhatTheEngineStepsExpect)
{
    const QJsonObject definition = vek::workflow::readDefinitionFile(TemplatePath);
    for (const char *id : { "dlp", "ds", "vul" }) {
        SCOPED_TRACE(id);
        const QJsonArray fields = page(definition, id).value("fields").toArray();
        // Has to be fatal: first() needs a non-empty array, and firstFieldIds below relies on this
        // loop having checked dlp and ds.
        ASSERT_FALSE(fields.isEmpty());
        EXPECT_TRUE(fields.first().toObject().value("fields").isArray());
    }
    const auto firstFieldIds = [&](const char *id) {
        return ids(page(definition, id).value("fields").toArray().first().toObject().value("fields").toArray());
    };
    EXPECT_TRUE(firstFieldIds("dlp").contains("unavailabletext"));
    EXPECT_TRUE(firstFieldIds("ds").contains("retain_password"));
    EXPECT_TRUE(ids(page(definition, "compression").value("fields").toArray()).contains("compression_retain_password"));
    EXPECT_TRUE(page(definition, "process_info").value("fields").isArray());
}

TEST(WorkflowTemplate, RepeatersDrawOnThePublishedEngineData)
{
    // The quotes are part of the search, so a placeholder counts only as a whole JSON string, not
    // inside a longer one.
    const QByteArray text = QJsonDocument(vek::workflow::readDefinitionFile(TemplatePath)).toJson();
    for (const char *placeholder : { "\"%AV_COMPRESSION_CONFIG%\"", "\"%DS_CONFIG%\"", "\"%FG_CONFIG%\"" })
        EXPECT_TRUE(text.contains(placeholder)) << placeholder;
}

} // namespace
