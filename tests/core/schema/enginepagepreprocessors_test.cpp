/*
 * Runs workflow forms through the five steps that fit them to the engines at hand and compares
 * each result with expected JSON. A row of the table gives a form, a setup that plants engine
 * pages in a CoreStatusManager, and a database mode. The test parses the form, passes it through
 * runSteps and compares the whole map. Because all five steps run for each row, a row also shows
 * that the steps it is not about leave its form alone.
 */
#include "core/engine/corestatusmanager.h"
#include "core/schema/schemaworkflowarchivepreprocessor.h"
#include "core/schema/schemaworkflowdistributedarchivepreprocessor.h"
#include "core/schema/schemaworkflowdlppreprocessor.h"
#include "core/schema/schemaworkflowdspreprocessor.h"
#include "core/schema/schemaworkflowvulnerabilitypreprocessor.h"
#include "corestatusmanagertestaccess.h"
#include "workflowtestutil.h"

#include <functional>
#include <memory>
#include <vector>

namespace {

using vek::core::CoreStatusManager;
using vek::core::CoreStatusManagerTestAccess;
using vek::core::EnginePreferencePage;
using vek::test::workflowList;
using vek::test::workflowMap;

// The keys in defaults are bare option names, and the step adds the prefix: timeout ends up as
// dlp.filescan.timeout, retry on the DS page as ds.filescan.retry. With enabled false the DLP step
// leaves both form and values alone, whatever the other two arguments hold.
EnginePreferencePage page(bool enabled, const char *fields, const char *defaults)
{
    return { enabled, workflowList(fields), workflowMap(defaults) };
}

// Stand-ins in the expected JSON of the rows below, for the two long fixed field maps.
const char DistributedArchiveField[] = R"({"type": "bool", "id": "distributed_archive",
    "display_name": "Load shared among Sentavia Core instances for archive processing",
    "info": "Applicable to Veltrane deployment, nested files in archive could be processed in multiple Sentavia Core instances, recommended when processing mostly big archive files."})";
const char UnavailableArchive[] = R"({"type": "statictext", "id": "unavailabletext_archive",
    "display_name": "No active Archive Compression engine which supports encryption found"})";

QVariantMap expand(const char *json)
{
    QByteArray text(json);
    // The replacement works on the text before it is parsed, since a bare $ token is not JSON.
    // Each token takes the place of a whole object in a fields array, so the rows write it without
    // quotes.
    text.replace("$DISTRIBUTED_ARCHIVE", DistributedArchiveField).replace("$UNAVAILABLE_ARCHIVE", UnavailableArchive);
    return workflowMap(text.constData());
}

// One case of the table. The strings point to literals, so a Row can be copied without care for
// their lifetime, as ValuesIn does.
struct Row
{
    // Becomes the last part of the test name, so it has to be unique in the table and made of
    // letters, digits and underscores.
    const char *name;
    // Empty in rows that want the manager just as it was constructed. The test body checks for
    // that, because calling an empty std::function throws.
    std::function<void(CoreStatusManager &)> setup;
    // Goes to the distributed archive step alone. In the table, 2 adds a field to the process_info
    // page, while 1, 3 and 4 add nothing.
    int dbMode;
    const char *item;
    const char *expected; // null: the item comes out unchanged
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Row.
// Without it a failing case would print the bytes of the struct.
void PrintTo(const Row &row, std::ostream *out)
{
    *out << row.name;
}

void dlp(CoreStatusManager &m, const EnginePreferencePage &p)
{
    CoreStatusManagerTestAccess::setDlpPage(m, p);
}

// In the DLP rows, values are completed even when no usable dlp page is found: ids match by exact
// case, so DLP does not count, nor does a page whose fields list is empty. On a page that is
// found, engine fields go at the end of the first field's children once unavailabletext is
// dropped: A, unavailabletext, B plus X and Y gives A, B, X, Y. The siblings G and H go away. With
// no engine fields the page keeps everything, unavailabletext and G included.
const Row Rows[] = {
    { "dlp_not_ready_leaves_item_and_values",
        [](CoreStatusManager &m) { dlp(m, page(false, R"([{"id": "X"}])", R"({"timeout": 30})")); }, 1,
        R"({"option_values": {}, "workflow_ui": [{"id": "dlp", "fields": [{"id": "F", "fields": [{"id": "A"}]}]}]})",
        nullptr },
    { "dlp_drops_placeholder_appends_engine_fields_keeps_first_field_only",
        [](CoreStatusManager &m) { dlp(m, page(true, R"([{"id": "X"}, {"id": "Y"}])", "{}")); }, 1,
        R"({"workflow_ui": [{"id": "dlp", "fields": [
              {"id": "F", "fields": [{"id": "A"}, {"id": "unavailabletext"}, {"id": "B"}]}, {"id": "G"}, {"id": "H"}]}]})",
        R"({"workflow_ui": [{"id": "dlp", "fields": [
              {"id": "F", "fields": [{"id": "A"}, {"id": "B"}, {"id": "X"}, {"id": "Y"}]}]}]})" },
    { "dlp_defaults_complete_without_overwriting",
        [](CoreStatusManager &m) { dlp(m, page(true, R"([{"id": "X"}])", R"({"timeout": 30, "nameformat": "T"})")); },
        1,
        R"({"option_values": {"dlp.filescan.timeout": 3},
            "workflow_ui": [{"id": "dlp", "fields": [{"id": "F", "fields": []}]}]})",
        R"({"option_values": {"dlp.filescan.timeout": 3, "dlp.filescan.nameformat": "T"},
            "workflow_ui": [{"id": "dlp", "fields": [{"id": "F", "fields": [{"id": "X"}]}]}]})" },
    { "dlp_without_engine_fields_only_completes_values",
        [](CoreStatusManager &m) { dlp(m, page(true, "[]", R"({"timeout": 30})")); }, 1,
        R"({"workflow_ui": [{"id": "dlp", "fields": [{"id": "F", "fields": [{"id": "unavailabletext"}]}, {"id": "G"}]}]})",
        R"({"option_values": {"dlp.filescan.timeout": 30},
            "workflow_ui": [{"id": "dlp", "fields": [{"id": "F", "fields": [{"id": "unavailabletext"}]}, {"id": "G"}]}]})" },
    { "dlp_without_a_dlp_page_still_completes_values",
        [](CoreStatusManager &m) { dlp(m, page(true, R"([{"id": "X"}])", R"({"timeout": 30})")); }, 1,
        R"({"option_values": {"a": 1}, "workflow_ui": [{"id": "DLP", "fields": [{"id": "F", "fields": []}]}]})",
        R"({"option_values": {"a": 1, "dlp.filescan.timeout": 30},
            "workflow_ui": [{"id": "DLP", "fields": [{"id": "F", "fields": []}]}]})" },
    { "dlp_page_with_empty_fields_counts_as_not_found",
        [](CoreStatusManager &m) { dlp(m, page(true, R"([{"id": "X"}])", R"({"timeout": 30})")); }, 1,
        R"({"workflow_ui": [{"id": "dlp", "fields": []}]})",
        R"({"option_values": {"dlp.filescan.timeout": 30}, "workflow_ui": [{"id": "dlp", "fields": []}]})" },
    { "ds_puts_engine_fields_first_and_completes_values",
        [](CoreStatusManager &m) {
            // Unlike the DLP step, this one puts the engine's fields in front: X with A and B
            // gives X, A, B. The sibling G is dropped here as well, and the default lands in
            // option_values as ds.filescan.retry with the value 5.
            CoreStatusManagerTestAccess::setDsPage(m, page(true, R"([{"id": "X"}])", R"({"retry": 5})"));
        },
        1,
        R"({"option_values": {}, "workflow_ui": [
              {"id": "ds", "fields": [{"id": "F", "fields": [{"id": "A"}, {"id": "B"}]}, {"id": "G"}]}]})",
        R"({"option_values": {"ds.filescan.retry": 5}, "workflow_ui": [
              {"id": "ds", "fields": [{"id": "F", "fields": [{"id": "X"}, {"id": "A"}, {"id": "B"}]}]}]})" },
    { "two_ds_pages_only_the_first_changes",
        [](CoreStatusManager &m) { CoreStatusManagerTestAccess::setDsPage(m, page(true, R"([{"id": "X"}])", "{}")); },
        1,
        R"({"workflow_ui": [{"id": "ds", "fields": [{"id": "F", "fields": []}]},
                            {"id": "ds", "fields": [{"id": "F2", "fields": []}]}]})",
        R"({"workflow_ui": [{"id": "ds", "fields": [{"id": "F", "fields": [{"id": "X"}]}]},
                            {"id": "ds", "fields": [{"id": "F2", "fields": []}]}]})" },
    { "vulnerability_replaces_fields_and_leaves_values",
        [](CoreStatusManager &m) {
            // The timeout default must not reach option_values. This step swaps the children of
            // the first field, A giving way to X and Y, and leaves the values as they were.
            CoreStatusManagerTestAccess::setVulnerabilityPage(
                m, page(true, R"([{"id": "X"}, {"id": "Y"}])", R"({"timeout": 9})"));
        },
        1,
        R"({"option_values": {"a": 1},
            "workflow_ui": [{"id": "vul", "fields": [{"id": "F", "fields": [{"id": "A"}]}, {"id": "G"}]}]})",
        R"({"option_values": {"a": 1},
            "workflow_ui": [{"id": "vul", "fields": [{"id": "F", "fields": [{"id": "X"}, {"id": "Y"}]}]}]})" },
    { "archive_fields_into_both_retention_fields",
        [](CoreStatusManager &m) {
            // P goes into retain_password, which is nested in the first field of the ds page, and
            // Q into compression_retain_password, which sits directly among the compression page's
            // fields. Old children are replaced. Finding retain_password also cuts the ds page
            // down to its first field, so G goes, while C1 and C2 stay. An empty list is still
            // written, as an empty fields array; a manager that was given no list supplies the
            // unavailabletext_archive entry instead.
            CoreStatusManagerTestAccess::setArchivePageFields(m, workflowList(R"([{"id": "P"}])"));
            CoreStatusManagerTestAccess::setCompressionPageFields(m, workflowList(R"([{"id": "Q"}])"));
        },
        1,
        R"({"workflow_ui": [
              {"id": "ds", "fields": [{"id": "F", "fields": [{"id": "A"}, {"id": "retain_password", "fields": [{"id": "old"}]}]},
                                      {"id": "G"}]},
              {"id": "compression", "fields": [{"id": "C1"}, {"id": "compression_retain_password"}, {"id": "C2"}]}]})",
        R"({"workflow_ui": [
              {"id": "ds", "fields": [{"id": "F", "fields": [{"id": "A"}, {"id": "retain_password", "fields": [{"id": "P"}]}]}]},
              {"id": "compression", "fields": [{"id": "C1"}, {"id": "compression_retain_password", "fields": [{"id": "Q"}]},
                                               {"id": "C2"}]}]})" },
    { "archive_fields_empty", [](CoreStatusManager &m) { CoreStatusManagerTestAccess::setArchivePageFields(m, {}); }, 1,
        R"({"workflow_ui": [{"id": "ds", "fields": [{"id": "F", "fields": [{"id": "retain_password"}]}]}]})",
        R"({"workflow_ui": [{"id": "ds", "fields": [{"id": "F", "fields": [{"id": "retain_password", "fields": []}]}]}]})" },
    { "archive_fields_before_any_status_change", nullptr, 1,
        R"({"workflow_ui": [{"id": "ds", "fields": [{"id": "F", "fields": [{"id": "retain_password"}]}]},
                            {"id": "compression", "fields": [{"id": "compression_retain_password"}]}]})",
        R"({"workflow_ui": [
              {"id": "ds", "fields": [{"id": "F", "fields": [{"id": "retain_password", "fields": [$UNAVAILABLE_ARCHIVE]}]}]},
              {"id": "compression", "fields": [{"id": "compression_retain_password", "fields": [$UNAVAILABLE_ARCHIVE]}]}]})" },
    { "archive_without_retention_fields_or_with_empty_page_leaves_pages", nullptr, 1,
        R"({"workflow_ui": [{"id": "ds", "fields": [{"id": "F", "fields": [{"id": "A"}]}, {"id": "G"}]},
                            {"id": "compression", "fields": []}]})",
        nullptr },
    { "archive_ds_page_with_empty_fields_counts_as_not_found", nullptr, 1,
        R"({"workflow_ui": [{"id": "ds", "fields": []}]})", nullptr },
    { "db_mode_1_process_page_unchanged", nullptr, 1,
        R"({"workflow_ui": [{"id": "process_info", "fields": [{"id": "quarantine"}]}]})", nullptr },
    { "db_mode_3_process_page_unchanged", nullptr, 3,
        R"({"workflow_ui": [{"id": "process_info", "fields": [{"id": "quarantine"}]}]})", nullptr },
    { "db_mode_4_process_page_unchanged", nullptr, 4,
        R"({"workflow_ui": [{"id": "process_info", "fields": [{"id": "quarantine"}]}]})", nullptr },
    { "db_mode_2_appends_distributed_archive", nullptr, 2,
        R"({"workflow_ui": [{"id": "process_info", "fields": [{"id": "quarantine"}]}]})",
        R"({"workflow_ui": [{"id": "process_info", "fields": [{"id": "quarantine"}, $DISTRIBUTED_ARCHIVE]}]})" },
    { "db_mode_2_without_form", nullptr, 2, R"({"name": "w"})", nullptr },
    { "db_mode_2_process_page_without_fields_member", nullptr, 2, R"({"workflow_ui": [{"id": "process_info"}]})",
        nullptr },
};

// The engine-group steps in their registered order.
QVariantMap runSteps(CoreStatusManager *manager, int dbMode, const QVariantMap &item)
{
    // The archive and DS steps both work on the ds page, and the archive step looks for
    // retain_password before the engine's fields are put in front of it. The vector owns the steps
    // and frees them on return, while the manager they point to lives on in the caller.
    std::vector<std::unique_ptr<vek::schemaconfig::SchemaConfig::PreProcessor>> steps;
    steps.emplace_back(new vek::core::SchemaWorkflowDLPPreProcessor(manager));
    steps.emplace_back(new vek::core::SchemaWorkflowArchivePreProcessor(manager));
    steps.emplace_back(new vek::core::SchemaWorkflowVulnerabilityPreProcessor(manager));
    steps.emplace_back(new vek::core::SchemaWorkflowDSPreProcessor(manager));
    steps.emplace_back(new vek::core::SchemaWorkflowDistributedArchivePreProcessor(dbMode));
    QVariantMap result = item;
    // Each step gets the map that the one before it returned, so the changes add up. The caller's
    // item stays as it was and can serve as the expected value.
    for (const auto &step : steps)
        result = step->process(result);
    return result;
}

// Holds no state. The manager is made in the test body, so the pages set by one row cannot reach
// the next.
class EnginePageSteps : public ::testing::TestWithParam<Row>
{
};

TEST_P(EnginePageSteps, AdjustTheFormToTheEngines)
{
    const Row &row = GetParam();
    CoreStatusManager manager;
    if (row.setup)
        row.setup(manager);
    const QVariantMap item = workflowMap(row.item);
    // A null expected string means comparison with the parsed input itself, which proves that no
    // step changed anything, not even by adding an empty option_values.
    const QVariantMap expected = row.expected ? expand(row.expected) : item;
    EXPECT_EQ(runSteps(&manager, row.dbMode, item), expected);
}

// Without the name function the cases would be numbered 0, 1, 2 and so on, and would change their
// names whenever a row is put in between.
INSTANTIATE_TEST_SUITE_P(Rows, EnginePageSteps, ::testing::ValuesIn(Rows),
    [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

// A plain test that does not use the fixture. The instantiated suite is called
// Rows/EnginePageSteps, so the shared name does not clash.
TEST(EnginePageSteps, DistributedArchiveFieldIsAddedOncePerRead)
{
    CoreStatusManager manager;
    // An empty fields list is enough for this step to add its field, whereas the DLP and archive
    // steps treat a page with an empty list as not found.
    const QVariantMap form = workflowMap(R"({"workflow_ui": [{"id": "process_info", "fields": []}]})");
    const QVariantMap once = runSteps(&manager, 2, form);
    // A second read starts again from the freshly built form, as the read list does.
    EXPECT_EQ(runSteps(&manager, 2, form), once);
    // Equal results would also come from two runs that both added nothing or both added the field
    // twice. The count of 1 rules that out.
    EXPECT_EQ(once.value("workflow_ui").toList().first().toMap().value("fields").toList().size(), 1);
}

} // namespace
