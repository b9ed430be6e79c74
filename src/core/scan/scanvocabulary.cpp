/*
 * Supplies the fixed tables that scan processing and reports look things up in. Each public
 * function builds its table in a function-local static on the first call and returns a constant
 * reference to it, so initialization is thread-safe and later calls only read. Longer word lists
 * go through texts() or textSet(), and two maps number such a list by position, which makes the
 * order of the words part of their meaning. Some tables have to agree with each other or with the
 * result codes, and nothing checks this at run time.
 */
#include "core/scan/scanvocabulary.h"

namespace vek::core {

namespace {

// Each item is decoded as Latin-1, one byte per character, so keep the literals ASCII: a UTF-8 "é"
// would turn into two characters. The strings are copied, so the result does not depend on the
// initializer list.
QStringList texts(std::initializer_list<const char *> items)
{
    QStringList list;
    list.reserve(int(items.size()));
    for (const char *item : items)
        list.append(QLatin1String(item));
    return list;
}

// Goes through a list because QSet is built from a pair of iterators. Duplicates collapse and the
// order is lost, so use texts() where position counts.
QSet<QString> textSet(std::initializer_list<const char *> items)
{
    const QStringList list = texts(items);
    return QSet<QString>(list.cbegin(), list.cend());
}

} // namespace

// The rank does not follow the code: 5 has rank 3 and 3 has rank 5. Code 0 comes last, so between
// results 0 and 5 the one with code 5 ranks first.
const QMap<int, int> &dlpResultRanks()
{
    // 100: a DLP engine that is not configured.
    static const QMap<int, int> table { { 1, 1 }, { 2, 2 }, { 5, 3 }, { 4, 4 }, { 3, 5 }, { 100, 6 }, { 0, 7 } };
    return table;
}

// Only four codes have a priority. QMap::value() gives 0 for the others, a number no listed code
// has.
const QMap<int, int> &verdictPriorities()
{
    static const QMap<int, int> table { { 7, 1 }, { 2, 2 }, { 3, 3 }, { 8, 4 } };
    return table;
}

// In scanResultCodes() these are "Whitelisted" and "Blacklisted".
const QSet<quint16> &listVerdictCodes()
{
    static const QSet<quint16> table { 7, 8 };
    return table;
}

const QSet<QString> &cloudUploadedStates()
{
    static const QSet<QString> table = textSet({ "FINISHED", "UPLOADING", "ANALYZING" });
    return table;
}

const QSet<QString> &notAvailableValues()
{
    static const QSet<QString> table = textSet({ "Not available" });
    return table;
}

const QSet<QString> &processFailureTexts()
{
    static const QSet<QString> table = textSet({ "Process timed out", "Process crashed" });
    return table;
}

// The keys are the texts that ScanRequest::source takes. The ids start at 1, so a 0 from
// QMap::value() means an unknown text.
const QMap<QString, int> &requestTypeIds()
{
    static const QMap<QString, int> table { { QStringLiteral("rest"), 1 }, { QStringLiteral("batch"), 2 },
        { QStringLiteral("extracted"), 3 }, { QStringLiteral("batched"), 4 } };
    return table;
}

const QMap<int, QString> &fileKindNames()
{
    static const QMap<int, QString> table { { 0, QStringLiteral("ORIGIN") }, { 1, QStringLiteral("DLP") },
        { 2, QStringLiteral("CDR") }, { 3, QStringLiteral("PROCESS") }, { 4, QStringLiteral("QUARANTINE") } };
    return table;
}

const QMap<int, QString> &lookupKindNames()
{
    static const QMap<int, QString> table { { 0, QStringLiteral("Invalid") }, { 1, QStringLiteral("Hash") },
        { 2, QStringLiteral("DataId") } };
    return table;
}

const QMap<int, QString> &taskStateNames()
{
    static const QMap<int, QString> table { { 0, QStringLiteral("ready") }, { 1, QStringLiteral("running") },
        { 2, QStringLiteral("done") } };
    return table;
}

// The keys are decimal texts, not numbers, so convert a numeric code with QString::number() before
// the lookup.
const QMap<QString, QString> &dlpVerdictTexts()
{
    static const QMap<QString, QString> table {
        { QStringLiteral("0"), QStringLiteral("No Sensitive Data Found") },
        { QStringLiteral("1"), QStringLiteral("Sensitive Data Found") },
        { QStringLiteral("2"), QStringLiteral("Suspisious Data Found") },
        { QStringLiteral("3"), QStringLiteral("Failed") },
        { QStringLiteral("4"), QStringLiteral("Unsupported File Type") },
        { QStringLiteral("5"), QStringLiteral("Process Timed Out") },
    };
    return table;
}

// The codes have gaps: 2 and 4 to 15 have no text, and a lookup with QMap::value() gives an empty
// string for them.
const QMap<QString, QString> &vulnerabilityVerdictTexts()
{
    static const QMap<QString, QString> table {
        { QStringLiteral("0"), QStringLiteral("No Vulnerability Found") },
        { QStringLiteral("1"), QStringLiteral("Potentially Vulnerable File") },
        { QStringLiteral("3"), QStringLiteral("Failed") },
        { QStringLiteral("16"), QStringLiteral("Timed out") },
    };
    return table;
}

// Ordered from lowest to highest, so the index serves as the level: 0 is "Low" and 2 is "High".
const QStringList &levelNames()
{
    static const QStringList table = texts({ "Low", "Medium", "High" });
    return table;
}

const QStringList &listActionNames()
{
    static const QStringList table = texts({ "blacklist", "skip", "whitelist" });
    return table;
}

const QHash<QString, int> &engineTypeByKey()
{
    static const QHash<QString, int> table { { QStringLiteral("dlp"), 7 } };
    return table;
}

const QMap<int, QString> &extractionResultNames()
{
    static const QMap<int, QString> table = [] {
        // The position is the code: "OK" is 0, "EXTRACT_PASSWORD" is 6 and "EXTRACT_FAILED" is 15.
        // A name inserted in the middle renumbers all that follow it.
        const QStringList names = texts({ "OK", "NOT_ARCHIVE", "CORRUPTED_ARCHIVE", "UNSUPPORTED_ARCHIVE",
            "EXTRACT_NO_MORE_FILE", "EXTRACT_TIMEOUT", "EXTRACT_PASSWORD", "EXTRACT_PARTIALLY_EXTRACTED",
            "EXTRACT_ERROR", "EXTRACT_SYMLINK_FILE", "EXTRACT_FAST_SYMLINK", "EXTRACT_PERSISTENT_SYMLINK",
            "EXTRACT_EXCEED_MAX_DEPTH", "EXTRACT_EXCEED_MAX_NUMBER", "EXTRACT_EXCEED_MAX_SIZE", "EXTRACT_FAILED" });
        QMap<int, QString> map;
        for (int code = 0; code < names.size(); ++code)
            map.insert(code, names.at(code));
        return map;
    }();
    return table;
}

// Also lists encrypted document types such as "pdf-encrypted", so membership is wider than
// ordinary archives. Matching is case-sensitive, and the ids are lower case.
const QSet<QString> &archiveTypeIds()
{
    static const QSet<QString> table = textSet({ "7z", "apk", "arj", "bz2", "cab", "cpio", "deb", "eml", "gz", "jar",
        "iso", "lzh", "lzma", "msg", "gzip", "msi", "rar", "sfx", "rar5", "wim", "tar", "tbz", "rpm", "tgz", "zip",
        "vhd", "xz", "doc-encrypted", "dot-encrypted", "mso-encrypted", "pdf-encrypted", "ppt-encrypted",
        "xls-encrypted", "exe_sfx", "dmg", "lha", "xar", "vdi", "msm", "taz", "udf_iso", "jarcs", "hfs", "split_arc" });
    return table;
}

// Ids that are not listed give an empty text from QMap::value(), so test for that before using the
// result as a type.
const QMap<QString, QString> &encryptedTypeBases()
{
    static const QMap<QString, QString> table {
        { QStringLiteral("doc-encrypted"), QStringLiteral("doc") },
        { QStringLiteral("mso-encrypted"), QStringLiteral("mso") },
        { QStringLiteral("pdf-encrypted"), QStringLiteral("pdf") },
        { QStringLiteral("ppt-encrypted"), QStringLiteral("ppt") },
        { QStringLiteral("xls-encrypted"), QStringLiteral("xls") },
    };
    return table;
}

// "exe_sfx" is in archiveTypeIds() as well, so a file can be both, and code that branches on the
// two has to choose which test comes first.
const QStringList &executableTypeIds()
{
    static const QStringList table
        = texts({ "acm", "ax", "cpl", "dll", "drv", "efi", "exe", "mui", "ocx", "scr", "sys", "tsp", "exe_sfx" });
    return table;
}

const QStringList &nonAvEngineIds()
{
    static const QStringList table = texts({ "filetype", "7z", "dlp", "ds", "zav", "svcloud", "pelmora", "yara" });
    return table;
}

const QStringList &processTimeKeys()
{
    static const QStringList table = texts({ "cdr_time", "dlp_time", "filetype_time", "vul_time", "yara_time",
        "extraction_time", "wait_child_files_time" });
    return table;
}

// "extraction_time" and "wait_child_files_time" are also in processTimeKeys(); rename them in both
// places.
const QStringList &extractionDetailKeys()
{
    static const QStringList table = texts({ "description", "extraction_time", "wait_child_files_time" });
    return table;
}

const QStringList &dlpNonPreferenceOptions()
{
    static const QStringList table
        = texts({ "certainty_threshold", "nameformat", "timeout", "block_when_prevent_data_leak_failed" });
    return table;
}

// The dotted keys are whole strings, not paths: "ccn" and "ccn.redact" are separate entries. No
// key here also occurs in dlpNonPreferenceOptions().
const QStringList &dlpPreferenceOptionKeys()
{
    static const QStringList table
        = texts({ "ccn", "ccn.redact", "ssn", "ssn.redact", "context", "metadata_removal.jpg", "metadata_removal.png",
            "metadata_removal.tiff", "metadata_removal.gif", "regex", "regex.regexlist" });
    return table;
}

const QVariantMap &statisticCountersDefault()
{
    static const QVariantMap table = [] {
        QVariantMap map;
        // Each counter starts as an int variant of 0. The table is shared and constant, so
        // counting has to be done on a copy.
        for (const QString &key : texts({ "total_processed", "vulnerabilities_detected", "dlp_detected",
                 "threats_prevented", "malware_detected" }))
            map.insert(key, 0);
        return map;
    }();
    return table;
}

// Five of these names, such as "parent_archive_data_id" and "encrypt_after_sanitize", are also
// fields of ScanRequest.
const QStringList &extractedContextVariables()
{
    static const QStringList table = texts({ "sanitize_failed", "sanitize_classification", "_extracted_file_details",
        "extracted_workflows", "_overall_verdict", "_overall_allowed", "_total_extracted_count", "_blocked_reason",
        "archive_blocked_reason", "_archive_compress_list", "parent_archive_file_id", "parent_archive_data_id",
        "encrypt_after_sanitize", "worst_data_id", "worst_total_suspicious_or_infected_count",
        "not_supported_sanitization", "extract_office", "direct_parent_archive_file_type", "whitelisted",
        "blacklisted" });
    return table;
}

// The texts match names in scanResultCodes() letter for letter, so they work as keys there:
// "Potentially Unwanted" gives 22.
const QStringList &reportResultCategories()
{
    static const QStringList table = texts(
        { "No Threat Detected", "Infected", "Potentially Unwanted", "Suspicious", "Unsupported File Type", "Failed" });
    return table;
}

// One colour for each of the six categories; "Infected", at index 1, gets "#566CBC". Adding or
// moving a category means changing both lists.
const QStringList &reportCategoryColours()
{
    static const QStringList table = texts({ "#586687", "#566CBC", "#83A5EE", "#99C2F3", "#B2DEF8", "#D9D9D9" });
    return table;
}

const QMap<int, QString> &reportColumnHeaders()
{
    static const QMap<int, QString> table = [] {
        // A title's position becomes its column id, from 0 for "File name" to 20 for "File type
        // id". Append new titles at the end, because reportColumnOrder() refers to these ids.
        const QStringList headers = texts({ "File name", "Data ID", "Scan started", "Process duration (sec)",
            "Scan result", "Scan result details", "Threat found", "Total AVS engines", "Threat detected by",
            "Profile/policy applied", "Source", "File type", "File type description", "MD5", "SHA1", "SHA256",
            "File size (KB)", "Threats", "Username", "Instance name", "File type id" });
        QMap<int, QString> map;
        for (int column = 0; column < headers.size(); ++column)
            map.insert(column, headers.at(column));
        return map;
    }();
    return table;
}

// A permutation of the 21 ids in reportColumnHeaders(): id 20 is displayed thirteenth, between 11
// and 12. An id added there has to be placed here too.
const QList<int> &reportColumnOrder()
{
    // The file type id follows the file type, before its description.
    static const QList<int> table { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 20, 12, 13, 14, 15, 16, 17, 18, 19 };
    return table;
}

// "-" and "+" also start signed numbers such as -5, so a test on these prefixes alone matches
// plain numeric cells as well.
const QStringList &csvFormulaPrefixes()
{
    static const QStringList table = texts({ "=", "+", "-", "@" });
    return table;
}

} // namespace vek::core
