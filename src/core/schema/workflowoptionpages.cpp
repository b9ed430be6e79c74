/*
 * Holds the fixed layout of the workflow option pages as one table from module key to titled
 * groups of field keys, and hands it out by const reference. buildPages() fills the table through
 * group() on the first call of WorkflowOptionPages(), which keeps the result in a function-local
 * static, so later calls return the same object. The marker, the style and the list of module keys
 * are kept the same way. The attributes maps in the table are left empty.
 */
#include "core/schema/workflowoptionpages.h"

namespace vek::core {

namespace {

// Wraps bare field keys into a group with empty attributes. Title and keys are read as Latin-1,
// one character per byte, so a non-ASCII letter in a UTF-8 literal would come out as two wrong
// ones. The fields keep the order of keys, and a key listed twice would appear twice.
WorkflowOptionGroup group(const char *title, std::initializer_list<const char *> keys)
{
    WorkflowOptionGroup result { QString::fromLatin1(title), {}, {} };
    for (const char *key : keys)
        result.fields.append({ QString::fromLatin1(key), {} });
    return result;
}

// Groups and fields are lists and keep the order written here, but QMap sorts the modules by key,
// so the order of the inserts does not matter. insert() replaces an existing entry: a second
// insert for one module would drop its first page whole.
QMap<QString, QList<WorkflowOptionGroup>> buildPages()
{
    using namespace WorkflowModule;
    QMap<QString, QList<WorkflowOptionGroup>> pages;
    pages.insert(Archive,
        { group("Process",
              { "scan_archive", "extract_office", "max_recursion_level", "max_number_files", "max_size_files" }),
            group("Archive extraction handling", { "extract_task_failed" }), group("Timeout", { "timeout" }) });
    pages.insert(Compression,
        { group("Archive sanitization", { "quindle_cdr" }),
            group("Archive compression for Varnet DLP", { "varnet_dlp" }),
            group("Retain password protection on supported files", { "compression_retain_password" }),
            group("Timeout", { "timeout" }),
            group("Enable for archive compression filetypes", { "compression_config" }) });
    pages.insert(FiletypeAnalysis,
        { group("Process", { "filetype_mismatch", "filetype_fallback", "skip_process_if_filetype_notdetected" }),
            group("Timeout", { "timeout" }) });
    pages.insert(Scan,
        { group("Skip further processing with results", { "skip_further_processing" }),
            group("Exclude AV engines", { "excluded_engines" }),
            group("Max sizes", { "max_file_size", "max_download_size" }),
            group("Suspicious detections", { "suspicious_group" }),
            group("Thresholds", { "check_av_engine", "failure_threshold", "infected_threshold" }),
            group("Timeouts", { "per_engine_scan_timeout", "global_scan_timeout", "download_timeout" }) });
    pages.insert(Vulnerability,
        { group("Threshold", { "severity_threshold" }), group("Timeout", { "timeout_vulnerability_scanning" }) });
    // Field keys are unique within a page, not across pages: "excluded_engines" stands here and
    // under Scan, and "timeout" on several pages. A look-up therefore needs the module key as
    // well.
    pages.insert(SvPublic,
        { group("Sentavia Cloud API key", { "api_key" }), group("Use results", { "type" }),
            group("Max age of processing results", { "max_age" }), group("Min hit count", { "hit_count" }),
            group("Exclude AV engines", { "excluded_engines" }), group("Timeout", { "timeout" }) });
    pages.insert(Blacklist,
        { group("Process", { "scan_blacklisted" }),
            group("Blocklist",
                { "filegroup", "hash", "filename", "block_by_filesize", "filetype", "exclude_filetype" }) });
    pages.insert(Whitelist,
        { group("Process", { "scan_whitelisted" }),
            group("Allowlist",
                { "filegroup", "hash", "whitelist_filename", "allow_by_filesize", "whitelist_filetype",
                    "exclude_filetype", "whitelist_vendor" }) });
    pages.insert(Ds,
        { group("Process", { "block_when_sanitize_failed", "blacklist", "include_sanitized_blocked_child_files" }),
            group("Retain password protection on supported files", { "retain_password" }),
            group("Retry in case of failure", { "retry" }), group("Output filename format", { "nameformat" }),
            group("Enable for filetypes", { "config" }),
            group("Timeouts", { "timeout", "timeout_document_encryption" }),
            group("Advanced", { "advanced_setting" }) });
    pages.insert(General,
        { group("Template and Security zone", { "workflow_id", "zone_id" }),
            group("Process files from servers", { "allow_local_files" }),
            group("Generate batch signature with certificate", { "allow_cert" }),
            group("Webhook", { "include_webhook_signature" }), group("Restrictions", { "user_agents", "scan_allowed" }),
            group("Visibility of Processing result", { "result_allowed" }) });
    pages.insert(ProcessInfo,
        { group("Process",
              { "quarantine", "skip_hash", "skip_processing_fast_symlink", "allow_scan_results",
                  "distributed_archive" }),
            group("Mandatory engines", { "mandatory_engines" }) });
    pages.insert(ExternalScanner, { group("Scanners", { "engines" }), group("Timeout", { "timeout" }) });
    pages.insert(ExternalAction, { group("Actions", { "scripts" }), group("Timeout", { "timeout" }) });
    return pages;
}

} // namespace

const QMap<QString, QList<WorkflowOptionGroup>> &WorkflowOptionPages()
{
    // C++ runs this initialisation once, even when several threads make the first call together.
    // Callers share the one table, so references to it stay valid until static objects are
    // destroyed at exit.
    static const QMap<QString, QList<WorkflowOptionGroup>> pages = buildPages();
    return pages;
}

const QVariantMap &WorkflowOptionFieldMarker()
{
    static const QVariantMap marker { { QStringLiteral("is_field"), true } };
    return marker;
}

const QVariantMap &WorkflowOptionIgnoreCheckboxStyle()
{
    static const QVariantMap style { { QStringLiteral("style"), QStringLiteral("ignore_checkbox") } };
    return style;
}

const QStringList &WorkflowOptionModuleKeys()
{
    using namespace WorkflowModule;
    // Five of the thirteen modules that have a page. A module added to buildPages() does not
    // appear here by itself.
    static const QStringList keys { Archive, Scan, Vulnerability, SvPublic, Ds };
    return keys;
}

} // namespace vek::core
