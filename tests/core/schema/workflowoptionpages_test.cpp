/*
 * Pins the static table behind the workflow option pages: which modules it has, and the titles,
 * field keys and order within each page. layout() flattens a page into one line of text, so a
 * whole page is checked by a single string comparison. The last test covers what that text leaves
 * out, the attribute maps, along with the constants that stand outside the table. A change to the
 * table has to be repeated here by hand.
 */
#include "core/schema/workflowoptionpages.h"

#include <gtest/gtest.h>

namespace {

using vek::core::WorkflowOptionPages;

// One page as "title: key key | title: key" for compact comparison.
QString layout(const QString &module)
{
    QStringList groups;
    // For a module that is not in the table value() gives an empty page, so the result is an empty
    // text and the comparison in the test fails visibly.
    for (const vek::core::WorkflowOptionGroup &group : WorkflowOptionPages().value(module)) {
        QStringList keys;
        for (const vek::core::WorkflowOptionField &field : group.fields)
            keys << field.key;
        // For "vul" the two groups with one key each give "Threshold: severity_threshold |
        // Timeout: timeout_vulnerability_scanning".
        groups << group.title + QStringLiteral(": ") + keys.join(QLatin1Char(' '));
    }
    return groups.join(QStringLiteral(" | "));
}

TEST(WorkflowOptionPages, ThirteenModulesInAscendingOrder)
{
    // The list is alphabetical, which is not the order of the pages in the form built for a
    // workflow; workflowpreprocessors_test.cpp checks that one.
    const QStringList expected { "archive", "blacklist", "compression", "ds", "external_action", "external_scanner",
        "filetype_analysis", "general", "process_info", "scan", "svpublic", "vul", "whitelist" };
    EXPECT_EQ(WorkflowOptionPages().keys(), expected);
    // The comparison above already rules these two out. They are named because both do occur as
    // pages of the built form.
    EXPECT_FALSE(WorkflowOptionPages().contains("dlp"));
    EXPECT_FALSE(WorkflowOptionPages().contains("yara"));
}

TEST(WorkflowOptionPages, GroupsAndFieldsInTheirOrder)
{
    const struct
    {
        const char *module;
        // Order counts for groups and for the fields in them, so moving a field or changing a
        // title fails the row.
        const char *layout;
    } rows[] = {
        { "archive",
            "Process: scan_archive extract_office max_recursion_level max_number_files max_size_files | "
            "Archive extraction handling: extract_task_failed | Timeout: timeout" },
        { "compression",
            "Archive sanitization: quindle_cdr | Archive compression for Varnet DLP: varnet_dlp | "
            "Retain password protection on supported files: compression_retain_password | Timeout: timeout | "
            "Enable for archive compression filetypes: compression_config" },
        { "filetype_analysis",
            "Process: filetype_mismatch filetype_fallback skip_process_if_filetype_notdetected | Timeout: timeout" },
        { "scan",
            "Skip further processing with results: skip_further_processing | Exclude AV engines: excluded_engines | "
            "Max sizes: max_file_size max_download_size | Suspicious detections: suspicious_group | "
            "Thresholds: check_av_engine failure_threshold infected_threshold | "
            "Timeouts: per_engine_scan_timeout global_scan_timeout download_timeout" },
        { "vul", "Threshold: severity_threshold | Timeout: timeout_vulnerability_scanning" },
        { "svpublic",
            "Sentavia Cloud API key: api_key | Use results: type | Max age of processing results: max_age | "
            "Min hit count: hit_count | Exclude AV engines: excluded_engines | Timeout: timeout" },
        { "blacklist",
            "Process: scan_blacklisted | "
            "Blocklist: filegroup hash filename block_by_filesize filetype exclude_filetype" },
        { "whitelist",
            "Process: scan_whitelisted | Allowlist: filegroup hash whitelist_filename allow_by_filesize "
            "whitelist_filetype exclude_filetype whitelist_vendor" },
        { "ds",
            "Process: block_when_sanitize_failed blacklist include_sanitized_blocked_child_files | "
            "Retain password protection on supported files: retain_password | Retry in case of failure: retry | "
            "Output filename format: nameformat | Enable for filetypes: config | "
            "Timeouts: timeout timeout_document_encryption | Advanced: advanced_setting" },
        { "general",
            "Template and Security zone: workflow_id zone_id | Process files from servers: allow_local_files | "
            "Generate batch signature with certificate: allow_cert | Webhook: include_webhook_signature | "
            "Restrictions: user_agents scan_allowed | Visibility of Processing result: result_allowed" },
        { "process_info",
            "Process: quarantine skip_hash skip_processing_fast_symlink allow_scan_results distributed_archive | "
            "Mandatory engines: mandatory_engines" },
        { "external_scanner", "Scanners: engines | Timeout: timeout" },
        { "external_action", "Actions: scripts | Timeout: timeout" },
    };
    // The loop follows the rows and not the table, so a new module without a row would be noticed
    // only by the test of the module list.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.module);
        // As a std::string the left side is compared by content, and a failure prints both texts
        // readably.
        EXPECT_EQ(layout(QString::fromLatin1(row.module)).toStdString(), row.layout);
    }
}

// No group or field carries attributes of its own. If one is given some, this test has to name it
// as an exception.
TEST(WorkflowOptionPages, AttributeMapsAreEmptyBesideTheTwoStandAloneConstants)
{
    for (const auto &page : WorkflowOptionPages()) {
        for (const vek::core::WorkflowOptionGroup &group : page) {
            EXPECT_TRUE(group.attributes.isEmpty()) << group.title.toStdString();
            for (const vek::core::WorkflowOptionField &field : group.fields)
                EXPECT_TRUE(field.attributes.isEmpty()) << field.key.toStdString();
        }
    }
    EXPECT_EQ(vek::core::WorkflowOptionFieldMarker(), QVariantMap({ { "is_field", true } }));
    EXPECT_EQ(vek::core::WorkflowOptionIgnoreCheckboxStyle(), QVariantMap({ { "style", "ignore_checkbox" } }));
    // These are five of the thirteen modules in an order of their own. The list comparison fixes
    // that order too.
    EXPECT_EQ(vek::core::WorkflowOptionModuleKeys(), QStringList({ "archive", "scan", "vul", "svpublic", "ds" }));
}

} // namespace
