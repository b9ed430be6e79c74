/*
 * Holds the built-in option values as one flat map from dotted keys to variants, together with
 * file-type filters and static form items. The tables built here are created on first use in
 * function-local statics and handed out as const references, so callers share one instance and
 * copy it before changing anything. The dots have no structural meaning in the map: the switch
 * "archive.archive_handling" and its setting "archive.archive_handling.timeout" are separate
 * entries.
 */
#include "core/schema/defaultworkflowoptions.h"

#include "core/engine/corestatusmanager.h"

namespace vek::core {

namespace {

// The variant type is part of a default, and the groups differ. The 200 of
// "archive.archive_handling.max_size_files" is an int, while the 200 of
// "scan.filescan.max_file_size" is a quint64. The archive timeout is the double 3.0, while
// "dlp.filescan.timeout" is the int 3. Writing 5.0 for 5 therefore changes what a reader of the
// variant gets. Setting a key twice keeps the later value, because insert replaces.
QVariantMap buildDefaultWorkflowOptions()
{
    // Gives the filter and engine keys a real empty list, so they are present and read as lists
    // instead of as invalid variants.
    const QVariantList empty;
    QVariantMap options;
    // Stores the same value under each key in the list. For example, the call that names
    // max_number_files and max_size_files adds two entries of 200.
    const auto set = [&options](std::initializer_list<const char *> keys, const QVariant &value) {
        for (const char *key : keys)
            options.insert(QString::fromLatin1(key), value);
    };

    set({ "archive.archive_handling" }, true);
    set({ "archive.archive_handling.max_recursion_level" }, 5);
    set({ "archive.archive_handling.max_number_files", "archive.archive_handling.max_size_files" }, 200);
    set({ "archive.archive_handling.timeout" }, 3.0);
    set({ "archive.archive_handling.scan_archive", "archive.archive_handling.extract_office",
            "archive.archive_handling.extract_encrypt" },
        true);

    set({ "blacklist.scan_blacklisted", "blacklist.hash", "blacklist.filetype", "blacklist.filename",
            "blacklist.filegroup", "blacklist.block_by_filesize", "blacklist.exclude_filetype" },
        false);
    set({ "blacklist.hash.filter", "blacklist.filetype.filter_scan_files", "blacklist.filename.filter_scan_files",
            "blacklist.exclude_filetype.filter_scan_files" },
        empty);
    set({ "blacklist.block_by_filesize.condition", "blacklist.block_by_filesize.size" }, 1);
    set({ "blacklist.block_by_filesize.unit" }, 2);

    set({ "scan.filescan" }, true);

    set({ "whitelist.scan_whitelisted", "whitelist.hash", "whitelist.filegroup", "whitelist.whitelist_filetype",
            "whitelist.whitelist_filename", "whitelist.allow_by_filesize", "whitelist.exclude_filetype",
            "whitelist.whitelist_vendor" },
        false);
    set({ "whitelist.hash.filter", "whitelist.whitelist_filetype.filter_scan_files",
            "whitelist.whitelist_filename.filter_scan_files", "whitelist.exclude_filetype.filter_scan_files",
            "whitelist.whitelist_vendor.filter_by_vendor" },
        empty);
    set({ "whitelist.allow_by_filesize.condition", "whitelist.allow_by_filesize.size" }, 1);
    set({ "whitelist.allow_by_filesize.unit" }, 2);

    set({ "scan.filescan.check_av_engine" }, false);
    set({ "scan.filescan.check_av_engine.av_engine_number" }, 1);
    set({ "scan.filescan.excluded_engines" }, empty);
    set({ "scan.filescan.per_engine_scan_timeout", "scan.filescan.external_scanner_timeout" }, 1.0);
    set({ "scan.filescan.global_scan_timeout" }, 10.0);
    set({ "scan.filescan.max_file_size", "scan.filescan.max_download_size" }, QVariant::fromValue<quint64>(200));
    set({ "scan.filescan.download_timeout" }, 5.0);
    set({ "scan.filescan.failure_threshold", "scan.filescan.infected_threshold" }, false);
    set({ "scan.filescan.failure_threshold.threshold_value", "scan.filescan.infected_threshold.threshold_value",
            "scan.filescan.infected_threshold.suspicious_threshold_value" },
        1);
    set({ "scan.filescan.skip_further_processing", "scan.filescan.skip_further_processing.infected_result",
            "scan.filescan.skip_further_processing.suspicious_result",
            "scan.filescan.skip_further_processing.failed_result",
            "scan.filescan.skip_further_processing.not_scanned_result" },
        false);

    set({ "filetype_analysis.skip_process_if_filetype_notdetected", "filetype_analysis.filetype_mismatch" }, false);
    set({ "filetype_analysis.filetype_fallback" }, true);
    set({ "filetype_analysis.timeout" }, 5);

    set({ "process_info.quarantine", "process_info.skip_hash", "process_info.distributed_archive",
            "process_info.mandatory_engines", "process_info.skip_processing_fast_symlink" },
        false);
    set({ "process_info.allow_scan_results.0", "process_info.allow_scan_results.7",
            "process_info.allow_scan_results.18", "process_info.allow_scan_results.21" },
        true);
    set({ "process_info.mandatory_engines.engines" }, empty);

    set({ "svpublic.hash_lookup" }, false);
    set({ "svpublic.hash_lookup.type" }, QStringLiteral("INFECTED"));
    set({ "svpublic.hash_lookup.api_key" }, QString(32, QLatin1Char('x')));
    set({ "svpublic.hash_lookup.max_age" }, 240);
    set({ "svpublic.hash_lookup.excluded_engines" }, empty);
    set({ "svpublic.hash_lookup.hit_count" }, 1);
    set({ "svpublic.hash_lookup.timeout" }, 120);

    set({ "dlp.filescan", "dlp.filescan.block_when_prevent_data_leak_failed" }, false);
    set({ "dlp.filescan.timeout" }, 3);
    set({ "dlp.filescan.nameformat" },
        QStringLiteral(
            "${original.basename|long}_varnet-dlp-processed_by_Halvorn_Sentavia_${dataid}.${converted.extension}"));

    set({ "ds.filescan", "ds.filescan.block_when_sanitize_failed", "ds.filescan.ds_toggle", "ds.filescan.blacklist",
            "ds.filescan.blacklist.blacklist_except_encrypted_documents", "ds.filescan.blacklist.except_file_type" },
        false);
    set({ "ds.filescan.include_sanitized_blocked_child_files" }, true);
    set({ "ds.filescan.nameformat" },
        QStringLiteral("${original.basename|long}_sanitized_by_Halvorn_Sentavia_${dataid}.${converted.extension}"));
    set({ "ds.filescan.timeout", "ds.filescan.timeout_document_encryption" }, 5);
    set({ "ds.filescan.retry" }, 3);

    set({ "yara.filescan" }, false);

    set({ "vul.filescan" }, true);
    set({ "vul.filescan.severity_threshold" }, QStringLiteral("LOW"));
    set({ "vul.filescan.timeout_vulnerability_scanning" }, 1);

    set({ "compression.quindle_cdr", "compression.quindle_cdr.allowed_original", "compression.quindle_cdr.tombstone",
            "compression.varnet_dlp" },
        false);
    set({ "compression.timeout" }, 5);

    set({ "external_scanner.engines", "external_action.scripts" }, empty);
    set({ "external_scanner.timeout" }, 1);
    set({ "external_action.timeout" }, 10);
    // A key added above also reaches existing items over the built-in workflow, because the
    // default-options step inserts the keys they lack. A changed default does not alter a value
    // such an item already has. The header states the number of keys as 107, so adding or removing
    // one makes that count stale.
    return options;
}

// Naming QVariantMap inside the braces makes the map the single element of the returned list. The
// size check is switched off, and its size is still given as 0 so that the item has all three
// keys.
QVariantList fileTypeFilter(const QString &pattern)
{
    return { QVariantMap { { QStringLiteral("extension"), pattern }, { QStringLiteral("size_check"), false },
        { QStringLiteral("size_check.size"), 0 } } };
}

} // namespace

const QVariantMap &DefaultWorkflowOptions()
{
    // The language runs this initialization once, even when several threads make the first call
    // together. A caller that assigns the result to its own QVariantMap gets an implicitly shared
    // copy, which detaches on the first write and leaves this map as it is.
    static const QVariantMap options = buildDefaultWorkflowOptions();
    return options;
}

const QVariantList &SkipImagesFileTypeFilter()
{
    // Read as a regular expression, this matches names such as image/png and image/jpeg.
    static const QVariantList filter = fileTypeFilter(QStringLiteral("image/.*"));
    return filter;
}

const QVariantList &ExecutablesOnlyFileTypeFilter()
{
    // The negative lookahead turns the list around: a name matches unless it begins with
    // application/exe, application/x-executable or application/x-dosexec. So application/pdf
    // matches and application/x-dosexec does not. This fits its use as a whitelist filter, which
    // names the types other than executables. The lookahead has no end anchor, so a longer name
    // that starts with one of the three is left out too.
    static const QVariantList filter
        = fileTypeFilter(QStringLiteral("^(?!(application\\/(exe|x-executable|x-dosexec))).*$"));
    return filter;
}

// Forwarding keeps a single definition of the item. The result is passed on by reference, so the
// object behind it has to outlive the callers' use.
const QVariantMap &UnavailableArchiveEncryptionText()
{
    // The status service offers the same item in its field lists.
    return UnavailableArchiveText();
}

const QVariantMap &UnavailableCompressionEncryptionText()
{
    // The id "unavailabletext_archive" differs from "unavailabletext", the id that the engine page
    // merge filters out, so that filter leaves this item in place.
    static const QVariantMap text { { QStringLiteral("type"), QStringLiteral("statictext") },
        { QStringLiteral("display_name"),
            QStringLiteral("No active Compression engine which supports encryption found") },
        { QStringLiteral("id"), QStringLiteral("unavailabletext_archive") } };
    return text;
}

} // namespace vek::core
