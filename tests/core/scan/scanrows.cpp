/*
 * Supplies database rows for scan records together with the texts their fields should hold once
 * read. Each layout lists a table's columns in order; row() takes the cells from it and answer()
 * packs rows into one reply, while expectedFields() takes the expected texts from the same layout.
 * requestFields() and resultFields() flatten a real record into the same name-to-text form, and
 * differences() compares two such maps. The field names are therefore shared keys: a name must be
 * spelled alike in the layouts and in the flattening functions.
 */
#include "scanrows.h"

#include "common/base/commonfunctions.h"

#include <QStringList>

#include <algorithm>

namespace vek::test::scanrows {

// These helpers fix the type stored in the variant, not just its value. A cell written as a plain
// literal such as 1001 holds an int instead, so the layouts can mix integer types.
QVariant u64(quint64 value)
{
    return QVariant::fromValue<qulonglong>(value);
}
QVariant s64(qint64 value)
{
    return QVariant::fromValue<qlonglong>(value);
}
QVariant u32(quint32 value)
{
    return QVariant::fromValue<uint>(value);
}
QVariant u16(quint16 value)
{
    return QVariant::fromValue<ushort>(value);
}
// QVariant has no constructor for short, and a plain conversion would promote the value to int.
// fromValue keeps the type, so a check of metaType() can tell them apart; the same goes for the
// uchar of u8().
QVariant s16(qint16 value)
{
    return QVariant::fromValue<short>(value);
}
QVariant u8(quint8 value)
{
    return QVariant::fromValue<uchar>(value);
}

namespace {

// Takes signed fields, and unsigned ones of up to 32 bits, which widen without loss: 4000000000
// stays "4000000000".
QString number(qint64 value)
{
    return QString::number(value);
}
// Kept apart from number() because a quint64 above the qint64 maximum would come out negative
// there.
QString unsignedNumber(quint64 value)
{
    return QString::number(value);
}
// Gives the same words as the layouts use for their boolean columns, since fields are compared as
// text.
QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}
// Sorts first, as a QSet iterates in no fixed order: { 1014, 1, 19 } always becomes "[1,19,1014]".
// Expected texts for code sets must therefore list the codes in ascending order.
QString codes(const QSet<quint16> &set)
{
    QList<quint16> sorted(set.cbegin(), set.cend());
    std::sort(sorted.begin(), sorted.end());
    QVariantList list;
    for (const quint16 code : sorted)
        list.append(int(code));
    return variantListToJson(list);
}

} // namespace

// Columns of a batch row. An entry holds the field name, the cell, the text expected when the cell
// is read, and the text expected when the row ends before that column. Many cells carry their
// zero-based column number, so a value taken from a neighbour shows where it came from:
// callback_status is 18 in column 18 and callback_retry is 19 in column 19.
const Layout &batchLayout()
{
    // The order of entries is the column order, so a new column has to go in at its true position.
    // The entry with a null name keeps the place of a column that no field receives; without it
    // receive_data_timestamp would move from column 22 to 21. The instance_id cell is wider than
    // its field and wraps: 70000 - 65536 = 4464.
    static const Layout layout {
        { "request_id", u64(9000000001ULL), "9000000001", "0" },
        { "request_type", "file", "file", "" },
        { "user_agent", "curl/8.1", "curl/8.1", "" },
        { "data_id", "d-batch", "d-batch", "" },
        { "upload_timestamp", u64(1700000000004ULL), "1700000000004", "0" },
        { "start_time", u64(1700000000005ULL), "1700000000005", "0" },
        { "duration", s64(66), "66", "-1" },
        { "verdict", 1001, "1001", "0" },
        { "blocked", false, "false", "false" },
        { "blocked_reason", "[1,19,1014]", "[1,19,1014]", "[]" },
        { "source", "batch", "batch", "" },
        { "rule_id", u32(11), "11", "0" },
        { "rule", "rule 12", "rule 12", "" },
        { "user_id", u32(13), "13", "0" },
        { "user_data", "user data 14", "user data 14", "" },
        { "open", false, "false", "false" },
        { "extracted_num", s64(16), "16", "0" },
        { "callback_url", "http://127.0.0.1/cb17", "http://127.0.0.1/cb17", "" },
        { "callback_status", u32(18), "18", "0" },
        { "callback_retry", u32(19), "19", "0" },
        { "instance_id", u32(70000), "4464", "0" }, // 16 bits
        { nullptr, "not kept 21", nullptr, nullptr },
        { "receive_data_timestamp", u64(1700000000022ULL), "1700000000022", "0" },
    };
    return layout;
}

// Columns of a file row, 0 to 51. A row that is too short does not leave a new request's values in
// place: verdict reads as 0 rather than 255, hash_time as 0 rather than -1, and the details
// columns as empty text rather than "{}". The two durations do fall back to -1, which keeps "not
// measured" apart from a measured zero.
const Layout &fileLayout()
{
    // download_status is negative, so reading it as unsigned would show. receive_data_timestamp is
    // a signed cell here and an unsigned one in batchLayout(), and both must read as the same kind
    // of text. The nameless entry holds column 46.
    static const Layout layout {
        { "request_id", u64(9000000002ULL), "9000000002", "0" },
        { "request_type", "file", "file", "" },
        { "user_agent", "curl/8.1", "curl/8.1", "" },
        { "data_id", "d-file", "d-file", "" },
        { "upload_timestamp", u64(1700000000004ULL), "1700000000004", "0" },
        { "start_time", u64(1700000000005ULL), "1700000000005", "0" },
        { "duration", s64(0), "0", "-1" }, // a zero is measured
        { "verdict", 1, "1", "0" },
        { "blocked", false, "false", "false" },
        { "blocked_reason", "[2]", "[2]", "[]" },
        { "source", "rest", "rest", "" },
        { "rule_id", u32(11), "11", "0" },
        { "rule", "rule 12", "rule 12", "" },
        { "user_id", u32(13), "13", "0" },
        { "md5", "0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef", "" },
        { "sha1", "sha1 15", "sha1 15", "" },
        { "sha256", "sha256 16", "sha256 16", "" },
        { "display_name", "report 17.pdf", "report 17.pdf", "" },
        { "size", u64(18018), "18018", "0" },
        { "workflow", "File process", "File process", "" },
        { "scan_duration", s64(2020), "2020", "-1" },
        { "action_ran", "copy", "copy", "" },
        { "action_failed", "move", "move", "" },
        { "filetype_details", R"({"x":23})", R"({"x":23})", "" },
        { "extraction_details", R"({"x":24})", R"({"x":24})", "" },
        { "vulnerability_details", R"({"x":25})", R"({"x":25})", "" },
        { "sanitized_details", R"({"x":26})", R"({"x":26})", "" },
        { "dlp_details", R"({"x":27})", R"({"x":27})", "" },
        { "yara_details", R"({"x":28})", R"({"x":28})", "" },
        { "metadata", R"({"x":29})", R"({"x":29})", "" },
        { "is_skip_hash", true, "true", "false" },
        { "av_engine_count", u32(31), "31", "0" },
        { "worst_request_id", u64(32), "32", "0" },
        { "extracted_num", s64(33), "33", "0" },
        { "total_extracted_num", u64(34), "34", "0" },
        { "callback_url", "http://127.0.0.1/cb35", "http://127.0.0.1/cb35", "" },
        { "callback_status", u32(36), "36", "0" },
        { "callback_retry", u32(37), "37", "0" },
        { "sanitized_callback_url", "http://127.0.0.1/s38", "http://127.0.0.1/s38", "" },
        { "sanitized_callback_status", u32(39), "39", "0" },
        { "sanitized_callback_retry", u32(40), "40", "0" },
        { "download_url", "https://files.test/41", "https://files.test/41", "" },
        { "download_status", -2, "-2", "0" },
        { "download_error", "timeout 43", "timeout 43", "" },
        { "cloud_details", R"({"x":44})", R"({"x":44})", "" },
        { "instance_id", u32(45), "45", "0" },
        { nullptr, "not kept 46", nullptr, nullptr },
        { "current_av_verdict", 1006, "1006", "0" },
        { "receive_data_timestamp", s64(1700000000048LL), "1700000000048", "0" },
        { "hash_time", s64(49), "49", "0" },
        { "signer_infos", R"([{"signer":"s50"}])", R"([{"signer":"s50"}])", "[]" },
        { "engine_stat", R"({"engines":51})", R"({"engines":51})", "{}" },
    };
    return layout;
}

// Columns of a cached request row. The order differs from fileLayout(): user_id directly follows
// rule_id, and rule comes only in column 48. The fallbacks differ too: a missing duration is 0,
// while a missing verdict, current_av_verdict or blocked gives 255, 255 and true. A missing open
// still reads as false, although a new request has it true.
const Layout &cachedRequestLayout()
{
    // callback_status and hash_time are negative here, which shows whether the sign survives the
    // read. For instance_id, 70001 - 65536 = 4465, one more than in batchLayout(), so the two
    // layouts cannot be mixed up unnoticed.
    static const Layout layout {
        { "request_id", u64(9000000003ULL), "9000000003", "0" },
        { "request_type", "file", "file", "" },
        { "user_agent", "curl/8.1", "curl/8.1", "" },
        { "data_id", "d-cached", "d-cached", "" },
        { "upload_timestamp", u64(1700000000004ULL), "1700000000004", "0" },
        { "start_time", u64(1700000000005ULL), "1700000000005", "0" },
        { "duration", s64(606), "606", "0" }, // no -1 for a missing value here
        { "verdict", 1001, "1001", "255" }, // a missing progress field reads as a new request's
        { "blocked", false, "false", "true" },
        { "blocked_reason", "[8]", "[8]", "[]" },
        { "source", "extracted", "extracted", "" },
        { "rule_id", u32(11), "11", "0" },
        { "user_id", u32(12), "12", "0" },
        { "md5", "md5 13", "md5 13", "" },
        { "sha1", "sha1 14", "sha1 14", "" },
        { "sha256", "sha256 15", "sha256 15", "" },
        { "display_name", "inner.zip", "inner.zip", "" },
        { "size", u64(17017), "17017", "0" },
        { "workflow", "File process", "File process", "" },
        { "scan_duration", s64(1919), "1919", "0" },
        { "action_ran", "copy", "copy", "" },
        { "action_failed", "move", "move", "" },
        { "filetype_details", R"({"x":22})", R"({"x":22})", "" },
        { "extraction_details", R"({"x":23})", R"({"x":23})", "" },
        { "vulnerability_details", R"({"x":24})", R"({"x":24})", "" },
        { "sanitized_details", R"({"x":25})", R"({"x":25})", "" },
        { "dlp_details", R"({"x":26})", R"({"x":26})", "" },
        { "yara_details", R"({"x":27})", R"({"x":27})", "" },
        { "metadata", R"({"x":28})", R"({"x":28})", "" },
        { "is_skip_hash", true, "true", "false" },
        { "user_data", "user data 30", "user data 30", "" },
        { "open", false, "false", "false" },
        { "callback_url", "http://127.0.0.1/cb32", "http://127.0.0.1/cb32", "" },
        { "callback_status", -33, "-33", "0" },
        { "callback_retry", 34, "34", "0" },
        { "latest_processed_name", "inner 35.txt", "inner 35.txt", "" },
        { "parent_data_id", "d-parent-36", "d-parent-36", "" },
        { "total_extracted_num", u64(37), "37", "0" },
        { "extracted_num", u64(38), "38", "0" },
        { "av_engine_count", 39, "39", "0" },
        { "download_progress", 40, "40", "0" },
        { "downloaded_bytes", u64(41041), "41041", "0" },
        { "download_status", 42, "42", "0" },
        { "download_url", "https://files.test/43", "https://files.test/43", "" },
        { "download_error", "timeout 44", "timeout 44", "" },
        { "av_scan_time", u64(45), "45", "0" },
        { "worst_request_id", u64(46), "46", "0" },
        { "issues", R"(["issue 47"])", R"(["issue 47"])", "[]" },
        { "rule", "rule 48", "rule 48", "" },
        { "allowed_results", "[0,7,1014]", "[0,7,1014]", "[]" },
        { "cloud_details", R"({"x":50})", R"({"x":50})", "" },
        { "sanitized_callback_url", "http://127.0.0.1/s51", "http://127.0.0.1/s51", "" },
        { "sanitized_callback_status", 52, "52", "0" },
        { "sanitized_callback_retry", 53, "53", "0" },
        { "current_av_verdict", 1006, "1006", "255" },
        { "receive_data_timestamp", u64(1700000000055ULL), "1700000000055", "0" },
        { "hash_time", s64(-56), "-56", "0" },
        { "signer_infos", R"([{"signer":"s57"}])", R"([{"signer":"s57"}])", "[]" },
        { "instance_id", 70001, "4465", "0" }, // 16 bits
        { "engine_stat", R"({"engines":59})", R"({"engines":59})", "{}" },
    };
    return layout;
}

// Columns of a scan result row. They name the same 13 fields as resultFields(), so in
// expectedFields() each default is replaced.
const Layout &resultLayout()
{
    // The location cell is "cloud" because a new result already says "local", and a column that
    // was never read would otherwise pass. When missing, location reads as empty and scan_result_i
    // as 0, not as the new result's "local" and 255.
    static const Layout layout {
        { "result_id", u64(77), "77", "0" },
        { "request_id", u64(9000000003ULL), "9000000003", "0" },
        { "eng_id", "eng 2", "eng 2", "" },
        { "engine_name", "Engine Three", "Engine Three", "" },
        { "engine_parameters", "--params 4", "--params 4", "" },
        { "engine_version", "5.0", "5.0", "" },
        { "database_version", "db 6", "db 6", "" },
        { "def_time", u64(1700000000007ULL), "1700000000007", "0" },
        { "scan_time", u64(8), "8", "0" },
        { "scan_result_i", 1001, "1001", "0" },
        { "threat_found", "EICAR 10", "EICAR 10", "" },
        { "location", "cloud", "cloud", "" },
        { "wait_time", u64(12), "12", "0" },
    };
    return layout;
}

// Builds the first cells of a row; a negative count takes the whole layout and 0 gives an empty
// row. Columns without a field name are included, so the later cells keep their positions.
QVariantList row(const Layout &layout, int columns)
{
    // A count above the layout's size is not allowed, as at() below would go out of range.
    const int count = columns < 0 ? layout.size() : columns;
    QVariantList cells;
    for (int column = 0; column < count; ++column)
        cells.append(layout.at(column).cell);
    return cells;
}

// Gives the fields a record should have after reading row() with the same layout and count. With
// batchLayout() and 7 columns, duration in column 6 is read as "66", while verdict in column 7 is
// absent and gets its fallback "0".
Fields expectedFields(const Layout &layout, const Fields &defaults, int columns)
{
    const int count = columns < 0 ? layout.size() : columns;
    // Defaults last only for fields the layout does not name; each named field is overwritten
    // below, even when its column is absent.
    Fields fields = defaults;
    // Runs over the whole layout, not just the count, because the absent columns need their
    // fallback texts too.
    for (int column = 0; column < layout.size(); ++column) {
        const Column &entry = layout.at(column);
        if (entry.field)
            fields.insert(QLatin1String(entry.field), QString::fromUtf8(column < count ? entry.read : entry.missing));
    }
    return fields;
}

// Packs rows into one list, one element per row; no rows give an empty list.
QVariantList answer(const QList<QVariantList> &rows)
{
    QVariantList list;
    // The explicit QVariant matters: append() given a QVariantList would add its cells one by one,
    // so two rows of three cells would become six elements instead of two.
    for (const QVariantList &row : rows)
        list.append(QVariant(row));
    return list;
}

// Makes a request with most fields moved off their defaults, so that a field lost on the way shows
// in a comparison. The caller chooses the data id, which lets several otherwise equal requests be
// told apart. Fields not set here keep their defaults, among them verdict, current_av_verdict,
// blocked, blocked_reason, filetype_details, extracted_num and issues, so a test that relies on
// those must set them itself.
core::ScanRequest distinctRequest(const QString &dataId)
{
    core::ScanRequest r;
    r.request_id = 9000000001ULL;
    r.request_type = "file";
    r.user_agent = "curl/8.1";
    r.data_id = dataId;
    r.receive_data_timestamp = 1700000000022ULL;
    r.upload_timestamp = 1700000000004ULL;
    r.hash_time = 56;
    r.start_time = 1700000000005ULL;
    r.duration = 66;
    r.source = "rest";
    // Above the signed 32-bit maximum: passed through an int it would turn into -294967296.
    r.rule_id = 4000000000U;
    r.rule = "rule 12";
    r.user_id = 13;
    r.md5 = "md5";
    r.sha1 = "sha1";
    r.sha256 = "sha256";
    r.display_name = "a.pdf";
    // Needs more than 32 bits: cut to 32 it would become 705032704.
    r.size = 5000000000ULL;
    r.workflow = "wf";
    r.scan_duration = 2020;
    r.action_ran = "copy";
    r.action_failed = "move";
    r.extraction_details = R"({"e":1})";
    r.vulnerability_details = R"({"v":1})";
    r.sanitized_details = R"({"s":1})";
    r.dlp_details = R"({"d":1})";
    r.yara_details = R"({"y":1})";
    r.metadata = R"({"m":1})";
    r.is_skip_hash = true;
    r.user_data = "ud";
    // False is the telling value here, because a new request has open set to true; the same holds
    // for not_supported_sanitization further down.
    r.open = false;
    r.callback_url = "http://127.0.0.1/cb";
    r.callback_status = 3;
    r.callback_retry = 2;
    r.cloud_details = R"({"c":1})";
    r.sanitized_callback_url = "http://127.0.0.1/s";
    r.sanitized_callback_status = 5;
    r.sanitized_callback_retry = 6;
    r.parent_data_id = "d-parent";
    r.worst_request_id = 46;
    r.total_extracted_num = 34;
    r.av_engine_count = 3;
    r.download_progress = 70;
    r.downloaded_bytes = 41041;
    r.download_status = 2;
    r.download_url = "https://files.test/f";
    r.download_error = "timeout";
    r.av_scan_time = 45;
    // Flattened by requestFields() as "[0,7]", whatever order the set iterates in.
    r.allowed_results = { 0, 7 };
    r.instance_id = 4;
    r.is_distribute_extracted_request = true;
    r.file_id = "fid";
    r.archive = "arc";
    r.root_file_name = "root.zip";
    r.current_archive_depth = 3;
    r.threat_found = true;
    r.threat_items = 9;
    r.parent_archive_data_id = "pad";
    r.parent_archive_file_id = "paf";
    r.direct_parent_archive_file_type = "zip";
    r.encrypt_after_sanitize = true;
    r.not_supported_sanitization = false;
    r.signer_infos = { QVariantMap { { "signer", "s" } } };
    r.engine_stat = { { "av", 3 } };
    return r;
}

// Flattens a request so that records can be compared and reported by field name. A field left out
// here is invisible to the comparisons built on it, so a new member of the record needs an entry,
// and the size check in the defaults test has to follow.
Fields requestFields(const core::ScanRequest &r)
{
    // Lists and maps are compared through their JSON text, and code sets through codes() so that
    // their order is settled. 64-bit unsigned values go through unsignedNumber(); a field that can
    // hold -1, such as duration, needs number(), as the unsigned form would print
    // 18446744073709551615.
    return {
        { "request_id", unsignedNumber(r.request_id) },
        { "request_type", r.request_type },
        { "user_agent", r.user_agent },
        { "data_id", r.data_id },
        { "receive_data_timestamp", unsignedNumber(r.receive_data_timestamp) },
        { "upload_timestamp", unsignedNumber(r.upload_timestamp) },
        { "hash_time", number(r.hash_time) },
        { "start_time", unsignedNumber(r.start_time) },
        { "duration", number(r.duration) },
        { "verdict", number(r.verdict) },
        { "current_av_verdict", number(r.current_av_verdict) },
        { "blocked", flag(r.blocked) },
        { "source", r.source },
        { "rule_id", number(r.rule_id) },
        { "rule", r.rule },
        { "user_id", number(r.user_id) },
        { "md5", r.md5 },
        { "sha1", r.sha1 },
        { "sha256", r.sha256 },
        { "display_name", r.display_name },
        { "size", unsignedNumber(r.size) },
        { "workflow", r.workflow },
        { "scan_duration", number(r.scan_duration) },
        { "action_ran", r.action_ran },
        { "action_failed", r.action_failed },
        { "filetype_details", r.filetype_details },
        { "extraction_details", r.extraction_details },
        { "vulnerability_details", r.vulnerability_details },
        { "sanitized_details", r.sanitized_details },
        { "dlp_details", r.dlp_details },
        { "yara_details", r.yara_details },
        { "metadata", r.metadata },
        { "is_skip_hash", flag(r.is_skip_hash) },
        { "user_data", r.user_data },
        { "open", flag(r.open) },
        { "callback_url", r.callback_url },
        { "callback_status", number(r.callback_status) },
        { "callback_retry", number(r.callback_retry) },
        { "cloud_details", r.cloud_details },
        { "sanitized_callback_url", r.sanitized_callback_url },
        { "sanitized_callback_status", number(r.sanitized_callback_status) },
        { "sanitized_callback_retry", number(r.sanitized_callback_retry) },
        { "latest_processed_name", r.latest_processed_name },
        { "parent_data_id", r.parent_data_id },
        { "worst_request_id", unsignedNumber(r.worst_request_id) },
        { "total_extracted_num", unsignedNumber(r.total_extracted_num) },
        { "extracted_num", number(r.extracted_num) },
        { "av_engine_count", number(r.av_engine_count) },
        { "download_progress", number(r.download_progress) },
        { "downloaded_bytes", number(r.downloaded_bytes) },
        { "download_status", number(r.download_status) },
        { "download_url", r.download_url },
        { "download_error", r.download_error },
        { "av_scan_time", unsignedNumber(r.av_scan_time) },
        { "issues", variantListToJson(r.issues) },
        { "current_extracted_size", unsignedNumber(r.current_extracted_size) },
        { "estimated_size", unsignedNumber(r.estimated_size) },
        { "allowed_results", codes(r.allowed_results) },
        { "blocked_reason", codes(r.blocked_reason) },
        { "instance_id", number(r.instance_id) },
        { "signer_infos", variantListToJson(r.signer_infos) },
        { "engine_stat", variantMapToJson(r.engine_stat) },
        { "is_distribute_extracted_request", flag(r.is_distribute_extracted_request) },
        { "file_id", r.file_id },
        { "request", variantMapToJson(r.request) },
        { "archive", r.archive },
        { "root_file_name", r.root_file_name },
        { "current_archive_depth", unsignedNumber(r.current_archive_depth) },
        { "threat_found", flag(r.threat_found) },
        { "threat_items", number(r.threat_items) },
        { "parent_archive_data_id", r.parent_archive_data_id },
        { "parent_archive_file_id", r.parent_archive_file_id },
        { "direct_parent_archive_file_type", r.direct_parent_archive_file_type },
        { "encrypt_after_sanitize", flag(r.encrypt_after_sanitize) },
        { "not_supported_sanitization", flag(r.not_supported_sanitization) },
    };
}

// The counterpart of requestFields() for a scan result. Its threat_found is text, while the
// request's field of the same name is a flag.
Fields resultFields(const core::ScanResult &r)
{
    return {
        { "result_id", unsignedNumber(r.result_id) },
        { "request_id", unsignedNumber(r.request_id) },
        { "scan_result_i", number(r.scan_result_i) },
        { "location", r.location },
        { "scan_time", unsignedNumber(r.scan_time) },
        { "threat_found", r.threat_found },
        { "eng_id", r.eng_id },
        { "engine_name", r.engine_name },
        { "engine_version", r.engine_version },
        { "engine_parameters", r.engine_parameters },
        { "database_version", r.database_version },
        { "def_time", unsignedNumber(r.def_time) },
        { "wait_time", number(r.wait_time) },
    };
}

// Returns one line per differing field and an empty string when the maps agree, so a test can
// compare it with "" and get the details in the failure message. For actual { a: 1, b: 3, c: 4 }
// and expected { a: 1, b: 2 } the lines are: b: got "3", want "2" and then c: not expected.
std::string differences(const Fields &actual, const Fields &expected)
{
    QStringList lines;
    // Looks for the key before comparing values, since value() on an absent key gives an empty
    // string and would hide a missing field whose expected text is empty. The three texts go into
    // a single arg() call, so a "%1" inside a field's value is not replaced again.
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        if (!actual.contains(it.key()))
            lines.append(QStringLiteral("%1: missing").arg(it.key()));
        else if (actual.value(it.key()) != it.value())
            lines.append(
                QStringLiteral("%1: got \"%2\", want \"%3\"").arg(it.key(), actual.value(it.key()), it.value()));
    }
    // The first pass walks only the expected keys, so a second one is needed to find fields that
    // nobody expected.
    for (auto it = actual.cbegin(); it != actual.cend(); ++it) {
        if (!expected.contains(it.key()))
            lines.append(QStringLiteral("%1: not expected").arg(it.key()));
    }
    return lines.join(QLatin1Char('\n')).toStdString();
}

} // namespace vek::test::scanrows
