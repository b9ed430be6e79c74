/*
 * Turns scan requests and scan results into flat field maps and JSON text, and reads them back.
 * insertFields gives the fields of a new record, while updateFields and fileDownloadedFields give
 * the parts that later stages change; sets, lists and maps go in as compact JSON text.
 * requestFromRecord rebuilds a request from one such record and chooses for each field what a
 * missing value means. The field names are plain string literals on both sides, so a name changed
 * in a writer must change in the reader too. resultsText and resultsFromText do the same for a
 * list of engine results, held as one JSON array.
 */
#include "core/scan/cachedrequestrecord.h"

#include "core/scan/scanrowconversion.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace vek::core::cachedrecord {

namespace {

using scanrows::s64;
using scanrows::u32;
using scanrows::u64;

// Stored as the number 1 or 0, not as a bool, whose text form would be "true" or "false".
// Reader::flag turns either number back into a bool.
QVariant flag(bool value)
{
    return int(value ? 1 : 0);
}

// The compact form has no line breaks or indentation. toJson yields UTF-8, so the bytes must be
// decoded as UTF-8 to keep names outside ASCII intact.
QString compact(const QJsonDocument &document)
{
    return QString::fromUtf8(document.toJson(QJsonDocument::Compact));
}

// A QSet has no fixed order, so the same codes can come out as [3,7] one time and [7,3] another;
// compare the sets, not their texts. An empty set becomes [].
QString codeSetText(const QSet<quint16> &codes)
{
    QJsonArray array;
    for (const quint16 code : codes)
        array.append(int(code));
    return compact(QJsonDocument(array));
}

// Empty or malformed text parses to a null document, whose array is empty, so the result is an
// empty set. Repeated codes collapse into one, and an element that is not an integer counts as
// code 0.
QSet<quint16> codeSetFrom(const QString &text)
{
    QSet<quint16> codes;
    // array() returns an object that shares the data, so the loop stays valid although the
    // temporary document is gone before the first pass.
    for (const QJsonValue &value : QJsonDocument::fromJson(text.toUtf8()).array())
        codes.insert(quint16(value.toInteger()));
    return codes;
}

// An empty list becomes [], which requestFromRecord parses back to an empty list for issues.
QString listText(const QVariantList &list)
{
    return compact(QJsonDocument(QJsonArray::fromVariantList(list)));
}

// Keys come out in sorted order, so equal maps give equal text, unlike codeSetText. An empty map
// becomes {}.
QString mapText(const QVariantMap &map)
{
    return compact(QJsonDocument(QJsonObject::fromVariantMap(map)));
}

// Packs the identity and origin of a request into one JSON object, stored as the single field
// "static". Only insertFields writes it, so a change to one of these members after that is not
// carried by updateFields. A new member needs an entry here and a matching line in readStatic.
QString staticText(const ScanRequest &r)
{
    // JSON integers are signed 64-bit in Qt, hence the qint64 casts. A request_id above the signed
    // range is written as a negative number and gets its value back through the quint64 cast in
    // readStatic: 18446744073709551615 is stored as -1 and returns unchanged.
    const QJsonObject object {
        { QStringLiteral("instance_id"), int(r.instance_id) },
        { QStringLiteral("request_id"), qint64(r.request_id) },
        { QStringLiteral("request_type"), r.request_type },
        { QStringLiteral("user_agent"), r.user_agent },
        { QStringLiteral("data_id"), r.data_id },
        { QStringLiteral("source"), r.source },
        { QStringLiteral("rule"), r.rule },
        { QStringLiteral("rule_id"), qint64(r.rule_id) },
        { QStringLiteral("user_id"), qint64(r.user_id) },
        { QStringLiteral("display_name"), r.display_name },
        { QStringLiteral("workflow"), r.workflow },
        { QStringLiteral("metadata"), r.metadata },
        { QStringLiteral("user_data"), r.user_data },
    };
    return compact(QJsonDocument(object));
}

// Overwrites each of these members, whatever r held before. If the text is empty or malformed the
// object is empty, so numbers become 0 and strings empty, apart from metadata.
void readStatic(const QString &text, ScanRequest &r)
{
    const QJsonObject o = QJsonDocument::fromJson(text.toUtf8()).object();
    r.instance_id = quint16(o.value(QStringLiteral("instance_id")).toInteger());
    r.request_id = quint64(o.value(QStringLiteral("request_id")).toInteger());
    r.request_type = o.value(QStringLiteral("request_type")).toString();
    r.user_agent = o.value(QStringLiteral("user_agent")).toString();
    r.data_id = o.value(QStringLiteral("data_id")).toString();
    r.source = o.value(QStringLiteral("source")).toString();
    r.rule = o.value(QStringLiteral("rule")).toString();
    r.rule_id = quint32(o.value(QStringLiteral("rule_id")).toInteger());
    r.user_id = quint32(o.value(QStringLiteral("user_id")).toInteger());
    r.display_name = o.value(QStringLiteral("display_name")).toString();
    r.workflow = o.value(QStringLiteral("workflow")).toString();
    // A missing metadata entry becomes an empty JSON object so that it still parses as one. An
    // entry that is present but an empty string stays empty.
    r.metadata = o.value(QStringLiteral("metadata")).toString(QStringLiteral("{}"));
    r.user_data = o.value(QStringLiteral("user_data")).toString();
}

// Reads of one record; a missing field gives the type's zero.
class Reader
{
public:
    explicit Reader(const QVariantMap &record)
        : m_record(record)
    {
    }
    QString text(const char *field) const { return m_record.value(QLatin1String(field)).toString(); }
    // For fields that hold JSON text. Only a missing field turns into {}; a stored empty string is
    // returned as it is, which is why this looks for the key instead of testing the text.
    QString details(const char *field) const
    {
        const auto it = m_record.constFind(QLatin1String(field));
        return it == m_record.constEnd() ? QStringLiteral("{}") : it->toString();
    }
    quint64 u64(const char *field) const { return m_record.value(QLatin1String(field)).toULongLong(); }
    qint64 s64(const char *field) const { return m_record.value(QLatin1String(field)).toLongLong(); }
    // A stored text that is no number, or is too large for an int, gives 0 without any error.
    int integer(const char *field) const { return m_record.value(QLatin1String(field)).toInt(); }
    // For a stored text, an empty string, "0" and "false" count as false and other texts as true,
    // so the 1 and 0 written by the free function flag read correctly in text form too.
    bool flag(const char *field) const { return m_record.value(QLatin1String(field)).toBool(); }
    // Fields that a record written before the request's first update may lack keep the new request's value.
    template <class T> void keep(const char *field, T &value, T (Reader::*read)(const char *) const) const
    {
        // The test is for the key, not the value: a stored 0 does replace the default, while an
        // absent field leaves it. Without the test an absent field would read as 0 or false and
        // wipe the default.
        if (m_record.contains(QLatin1String(field)))
            value = (this->*read)(field);
    }

private:
    // A reference, not a copy: the map must outlive the reader and should not change while it is
    // in use.
    const QVariantMap &m_record;
};

} // namespace

// The starting fields of a record. It leaves out values that come later, such as duration,
// blocked_reason and the details fields; until updateFields supplies them, requestFromRecord reads
// these as 0, an empty set and {}.
QVariantMap insertFields(const ScanRequest &r)
{
    return {
        { QStringLiteral("static"), staticText(r) },
        { QStringLiteral("download_url"), r.download_url },
        { QStringLiteral("md5"), r.md5 },
        { QStringLiteral("sha1"), r.sha1 },
        { QStringLiteral("sha256"), r.sha256 },
        { QStringLiteral("size"), u64(r.size) },
        { QStringLiteral("upload_timestamp"), u64(r.upload_timestamp) },
        { QStringLiteral("receive_data_timestamp"), u64(r.receive_data_timestamp) },
        { QStringLiteral("start_time"), u64(r.start_time) },
        { QStringLiteral("hash_time"), s64(r.hash_time) },
        // A request read before its first update must not look finished and clean.
        { QStringLiteral("verdict"), int(r.verdict) },
        { QStringLiteral("current_av_verdict"), int(r.current_av_verdict) },
        { QStringLiteral("blocked"), flag(r.blocked) },
        { QStringLiteral("allowed_results"), codeSetText(r.allowed_results) },
        { QStringLiteral("is_skip_hash"), flag(r.is_skip_hash) },
        { QStringLiteral("open"), flag(r.open) },
        { QStringLiteral("callback_url"), r.callback_url },
        { QStringLiteral("sanitized_callback_url"), r.sanitized_callback_url },
        { QStringLiteral("signer_infos"), listText(r.signer_infos) },
        { QStringLiteral("engine_stat"), mapText(r.engine_stat) },
        { QStringLiteral("request"), mapText(r.request) },
        { QStringLiteral("is_distribute_extracted_request"), r.is_distribute_extracted_request },
        { QStringLiteral("file_id"), r.file_id },
        { QStringLiteral("archive"), r.archive },
        { QStringLiteral("root_file_name"), r.root_file_name },
        { QStringLiteral("current_archive_depth"), u64(r.current_archive_depth) },
        { QStringLiteral("threat_found"), r.threat_found },
        { QStringLiteral("threat_items"), int(r.threat_items) },
        { QStringLiteral("parent_archive_data_id"), r.parent_archive_data_id },
        { QStringLiteral("parent_archive_file_id"), r.parent_archive_file_id },
        { QStringLiteral("encrypt_after_sanitize"), r.encrypt_after_sanitize },
        { QStringLiteral("not_supported_sanitization"), r.not_supported_sanitization },
        { QStringLiteral("direct_parent_archive_file_type"), r.direct_parent_archive_file_type },
    };
}

// The fields that change while a request is processed. Each one is included whether or not it
// changed, so r must be up to date: a stale or default member would replace the stored value. The
// static block, the hashes, the size and allowed_results are left out and keep what was stored
// earlier.
QVariantMap updateFields(const ScanRequest &r)
{
    return {
        { QStringLiteral("download_url"), r.download_url },
        { QStringLiteral("start_time"), u64(r.start_time) },
        { QStringLiteral("duration"), s64(r.duration) },
        { QStringLiteral("verdict"), int(r.verdict) },
        { QStringLiteral("current_av_verdict"), int(r.current_av_verdict) },
        { QStringLiteral("blocked"), flag(r.blocked) },
        { QStringLiteral("blocked_reason"), codeSetText(r.blocked_reason) },
        { QStringLiteral("scan_duration"), s64(r.scan_duration) },
        { QStringLiteral("action_ran"), r.action_ran },
        { QStringLiteral("action_failed"), r.action_failed },
        { QStringLiteral("extraction_details"), r.extraction_details },
        { QStringLiteral("vulnerability_details"), r.vulnerability_details },
        { QStringLiteral("sanitized_details"), r.sanitized_details },
        { QStringLiteral("dlp_details"), r.dlp_details },
        { QStringLiteral("yara_details"), r.yara_details },
        { QStringLiteral("open"), flag(r.open) },
        { QStringLiteral("callback_url"), r.callback_url },
        { QStringLiteral("callback_status"), u32(quint32(r.callback_status)) },
        { QStringLiteral("callback_retry"), u32(quint32(r.callback_retry)) },
        { QStringLiteral("sanitized_callback_url"), r.sanitized_callback_url },
        { QStringLiteral("sanitized_callback_status"), u32(quint32(r.sanitized_callback_status)) },
        { QStringLiteral("sanitized_callback_retry"), u32(quint32(r.sanitized_callback_retry)) },
        { QStringLiteral("parent_data_id"), r.parent_data_id },
        { QStringLiteral("total_extracted_num"), u64(r.total_extracted_num) },
        { QStringLiteral("av_engine_count"), int(r.av_engine_count) },
        { QStringLiteral("download_progress"), int(r.download_progress) },
        { QStringLiteral("downloaded_bytes"), s64(r.downloaded_bytes) },
        { QStringLiteral("download_status"), int(r.download_status) },
        { QStringLiteral("download_error"), r.download_error },
        { QStringLiteral("av_scan_time"), u64(r.av_scan_time) },
        { QStringLiteral("worst_request_id"), u64(r.worst_request_id) },
        { QStringLiteral("issues"), listText(r.issues) },
        { QStringLiteral("cloud_details"), r.cloud_details },
        { QStringLiteral("signer_infos"), listText(r.signer_infos) },
        { QStringLiteral("engine_stat"), mapText(r.engine_stat) },
    };
}

// A narrow set for the moment the file has arrived: what is known only from its content, plus
// times and download state. It shares start_time, verdict, download_status and download_error with
// updateFields, so for those four the map stored last wins.
QVariantMap fileDownloadedFields(const ScanRequest &r)
{
    return {
        { QStringLiteral("md5"), r.md5 },
        { QStringLiteral("sha1"), r.sha1 },
        { QStringLiteral("sha256"), r.sha256 },
        { QStringLiteral("size"), u64(r.size) },
        { QStringLiteral("upload_timestamp"), u64(r.upload_timestamp) },
        { QStringLiteral("start_time"), u64(r.start_time) },
        { QStringLiteral("hash_time"), s64(r.hash_time) },
        { QStringLiteral("verdict"), int(r.verdict) },
        { QStringLiteral("download_status"), int(r.download_status) },
        { QStringLiteral("download_error"), r.download_error },
    };
}

// The prefix keeps these names apart from the request's own fields in the same record.
// requestFromRecord does not read them into the request.
QVariantMap sanitizedFileFields(const SanitizedFileInfo &file)
{
    return {
        { QStringLiteral("sanitized_file_signature"), file.signature },
        { QStringLiteral("sanitized_file_converted_to"), file.converted_to },
        { QStringLiteral("sanitized_file_converted_destination"), file.converted_destination },
        { QStringLiteral("sanitized_file_path"), file.path },
    };
}

// Taken from the map built for an empty file, so the names cannot drift from those written. QMap
// sorts its keys, so the order is converted_destination, converted_to, path, signature, not the
// order of the initializer.
QStringList sanitizedFileFieldNames()
{
    return sanitizedFileFields({}).keys();
}

// Has no converted_to field, unlike the sanitized file.
QVariantMap dlpFileFields(const DlpFileInfo &file)
{
    return {
        { QStringLiteral("dlp_file_signature"), file.signature },
        { QStringLiteral("dlp_file_converted_destination"), file.converted_destination },
        { QStringLiteral("dlp_file_path"), file.path },
    };
}

// Derived in the same way as sanitizedFileFieldNames, and sorted as well.
QStringList dlpFileFieldNames()
{
    return dlpFileFields({}).keys();
}

// Accepts a partial record, even an empty one. A missing field is treated in one of three ways:
// most become zero or empty, the details fields become {}, and verdict, current_av_verdict and
// blocked keep the defaults of a new ScanRequest. Choose deliberately among text, details and keep
// when adding a field.
ScanRequest requestFromRecord(const QVariantMap &record)
{
    ScanRequest r;
    const Reader in(record);
    readStatic(in.text("static"), r);
    r.download_url = in.text("download_url");
    r.md5 = in.text("md5");
    r.sha1 = in.text("sha1");
    r.sha256 = in.text("sha256");
    r.size = in.u64("size");
    r.upload_timestamp = in.u64("upload_timestamp");
    r.receive_data_timestamp = in.u64("receive_data_timestamp");
    r.start_time = in.u64("start_time");
    r.hash_time = in.s64("hash_time");
    r.duration = in.s64("duration");
    // keep needs a variable of the same type as the reader method returns, here int, so the value
    // passes through a local. It starts with the request's default, which therefore survives when
    // the field is missing.
    int verdict = r.verdict;
    in.keep("verdict", verdict, &Reader::integer);
    r.verdict = quint16(verdict);
    int currentAvVerdict = r.current_av_verdict;
    in.keep("current_av_verdict", currentAvVerdict, &Reader::integer);
    r.current_av_verdict = quint16(currentAvVerdict);
    // Reader::flag returns bool, so this member can be passed directly, without a local.
    in.keep("blocked", r.blocked, &Reader::flag);
    r.blocked_reason = codeSetFrom(in.text("blocked_reason"));
    r.allowed_results = codeSetFrom(in.text("allowed_results"));
    r.scan_duration = in.s64("scan_duration");
    r.action_ran = in.text("action_ran");
    r.action_failed = in.text("action_failed");
    // These members hold JSON objects as text, so a missing one must read as {} and not as an
    // empty string, which would not parse.
    r.filetype_details = in.details("filetype_details");
    r.extraction_details = in.details("extraction_details");
    r.vulnerability_details = in.details("vulnerability_details");
    r.sanitized_details = in.details("sanitized_details");
    r.dlp_details = in.details("dlp_details");
    r.yara_details = in.details("yara_details");
    r.is_skip_hash = in.flag("is_skip_hash");
    r.open = in.flag("open");
    r.callback_url = in.text("callback_url");
    r.callback_status = in.integer("callback_status");
    r.callback_retry = in.integer("callback_retry");
    r.sanitized_callback_url = in.text("sanitized_callback_url");
    r.sanitized_callback_status = in.integer("sanitized_callback_status");
    r.sanitized_callback_retry = in.integer("sanitized_callback_retry");
    r.latest_processed_name = in.text("latest_processed_name");
    r.parent_data_id = in.text("parent_data_id");
    r.total_extracted_num = in.u64("total_extracted_num");
    r.extracted_num = qint64(in.u64("extracted_num"));
    r.av_engine_count = in.integer("av_engine_count");
    r.download_progress = in.integer("download_progress");
    r.downloaded_bytes = in.s64("downloaded_bytes");
    r.download_status = in.integer("download_status");
    r.download_error = in.text("download_error");
    r.av_scan_time = in.u64("av_scan_time");
    r.worst_request_id = in.u64("worst_request_id");
    const QString issues = in.text("issues");
    // With no stored text the list keeps its default. Text that does not parse gives an empty
    // list.
    if (!issues.isEmpty())
        r.issues = QJsonDocument::fromJson(issues.toUtf8()).array().toVariantList();
    r.cloud_details = in.text("cloud_details");
    r.is_distribute_extracted_request = in.flag("is_distribute_extracted_request");
    r.file_id = in.text("file_id");
    r.archive = in.text("archive");
    r.root_file_name = in.text("root_file_name");
    r.current_archive_depth = in.u64("current_archive_depth");
    r.threat_found = in.flag("threat_found");
    r.threat_items = in.integer("threat_items");
    r.parent_archive_data_id = in.text("parent_archive_data_id");
    r.parent_archive_file_id = in.text("parent_archive_file_id");
    r.encrypt_after_sanitize = in.flag("encrypt_after_sanitize");
    r.not_supported_sanitization = in.flag("not_supported_sanitization");
    r.direct_parent_archive_file_type = in.text("direct_parent_archive_file_type");
    return r;
}

// Keeps the order of the list. What the engine found goes into a nested scan_details object, while
// the engine's name and versions stay on the outer level; resultsFromText expects the same
// nesting. No results give [].
QString resultsText(const QList<ScanResult> &results)
{
    QJsonArray array;
    for (const ScanResult &result : results) {
        // scan_time is cut to its low 32 bits before it is widened, so 4294967297 would be stored
        // as 1. def_time keeps all 64 bits.
        const QJsonObject details {
            { QStringLiteral("scan_result_i"), int(result.scan_result_i) },
            { QStringLiteral("threat_found"), result.threat_found },
            { QStringLiteral("location"), result.location },
            { QStringLiteral("def_time"), qint64(result.def_time) },
            { QStringLiteral("scan_time"), qint64(quint32(result.scan_time)) },
            { QStringLiteral("eng_id"), result.eng_id },
            { QStringLiteral("wait_time"), result.wait_time },
        };
        array.append(QJsonObject {
            { QStringLiteral("request_id"), qint64(result.request_id) },
            { QStringLiteral("engine_name"), result.engine_name },
            { QStringLiteral("engine_parameters"), result.engine_parameters },
            { QStringLiteral("engine_version"), result.engine_version },
            { QStringLiteral("database_version"), result.database_version },
            { QStringLiteral("scan_details"), details },
        });
    }
    return compact(QJsonDocument(array));
}

// Empty or malformed text gives an empty list. An element that is not an object is not skipped: it
// adds a result with zeros and empty strings, so the list has as many entries as the array.
QList<ScanResult> resultsFromText(const QString &text)
{
    QList<ScanResult> results;
    for (const QJsonValue &element : QJsonDocument::fromJson(text.toUtf8()).array()) {
        const QJsonObject object = element.toObject();
        const QJsonObject details = object.value(QStringLiteral("scan_details")).toObject();
        ScanResult result;
        // Absent from the text resultsText writes, so such entries read back with 0 here.
        result.result_id = quint64(object.value(QStringLiteral("result_id")).toInteger());
        result.request_id = quint64(object.value(QStringLiteral("request_id")).toInteger());
        result.engine_name = object.value(QStringLiteral("engine_name")).toString();
        result.engine_parameters = object.value(QStringLiteral("engine_parameters")).toString();
        result.engine_version = object.value(QStringLiteral("engine_version")).toString();
        result.database_version = object.value(QStringLiteral("database_version")).toString();
        result.scan_result_i = quint16(details.value(QStringLiteral("scan_result_i")).toInteger());
        result.threat_found = details.value(QStringLiteral("threat_found")).toString();
        result.location = details.value(QStringLiteral("location")).toString();
        result.def_time = quint64(details.value(QStringLiteral("def_time")).toInteger());
        result.scan_time = quint64(details.value(QStringLiteral("scan_time")).toInteger());
        result.wait_time = details.value(QStringLiteral("wait_time")).toInteger();
        // eng_id is accepted on either level, and the nested one wins whenever its key exists,
        // even if its value is empty. With "a" in scan_details and "b" outside, the result is "a";
        // with no nested key it is "b".
        result.eng_id = details.contains(QStringLiteral("eng_id")) ? details.value(QStringLiteral("eng_id")).toString()
                                                                   : object.value(QStringLiteral("eng_id")).toString();
        results.append(result);
    }
    return results;
}

} // namespace vek::core::cachedrecord
