/*
 * Turns positional database and cache rows into scan records, and single numbers into variants of
 * an exact type for the way back. A caller takes a row, for example with firstRow(), and passes it
 * to the builder for that command's layout, which wraps it in a Cells reader and copies column
 * after column into a new record. The column numbers are the whole contract with the command: a
 * column inserted in the middle of its answer shifts every later number here. Nothing reports a
 * short or empty row; its missing cells simply convert to defaults.
 */
#include "core/scan/scanrowconversion.h"

#include "common/base/commonfunctions.h"
#include "core/scan/scanresultcodes.h"

namespace vek::core::scanrows {

namespace {

// The cells of one row, each converted as its layout says.
class Cells
{
public:
    // Keeps a reference, not a copy, so the row must outlive this object. The builders below meet
    // that by using a local Cells only while their row argument is alive.
    explicit Cells(const QVariantList &row)
        : m_row(row)
    {
    }

    // QList::value() checks the index and gives an invalid QVariant outside the list, where
    // operator[] would not. The other readers go through here, so they inherit the check.
    QVariant at(int column) const { return m_row.value(column); }
    quint64 u64(int column) const { return at(column).toULongLong(); }
    qint64 s64(int column) const { return at(column).toLongLong(); }
    // A time that was not measured (no value, or a null one) reads as -1.
    qint64 measured(int column) const
    {
        // The null test has to come before the conversion, because toLongLong() turns null into 0,
        // which would look like a measured time of zero. So null gives -1 while a stored 0 stays
        // 0.
        const QVariant value = at(column);
        return value.isNull() ? -1 : value.toLongLong();
    }
    quint32 u32(int column) const { return at(column).toUInt(); }
    qint32 i32(int column) const { return at(column).toInt(); }
    // Keeps the low 16 bits: 65791 becomes 255. A missing cell becomes 0, itself a real code ("No
    // Threat Detected"); use codeOr() where the two must be told apart.
    quint16 code(int column) const { return static_cast<quint16>(at(column).toUInt()); }
    bool flag(int column) const { return at(column).toBool(); }
    // A field the writer left out (no value, or a null one) reads as it was given.
    quint16 codeOr(int column, quint16 absent) const
    {
        // With absent = 255, a null cell stays "In Progress" and a stored 0 still reads as 0.
        const QVariant value = at(column);
        return value.isNull() ? absent : static_cast<quint16>(value.toUInt());
    }
    bool flagOr(int column, bool absent) const
    {
        // A plain toBool() would read null as false, so a default of true could not survive.
        const QVariant value = at(column);
        return value.isNull() ? absent : value.toBool();
    }
    QString text(int column) const { return at(column).toString(); }
    // The cell holds a JSON array as text; an empty or missing cell gives an empty set.
    QSet<quint16> codes(int column) const { return resultCodeSetFromJson(text(column)); }
    QVariantList list(int column) const { return jsonToVariantList(text(column)); }
    QVariantMap map(int column) const { return jsonToVariantMap(text(column)); }

private:
    const QVariantList &m_row;
};

// Columns 0 to 15 of the batch and file rows, which share them.
void readRequestHead(const Cells &cells, ScanRequest &request)
{
    request.request_id = cells.u64(0);
    request.request_type = cells.text(1);
    request.user_agent = cells.text(2);
    request.data_id = cells.text(3);
    request.upload_timestamp = cells.u64(4);
    request.start_time = cells.u64(5);
    request.duration = cells.measured(6);
    request.verdict = cells.code(7);
    request.blocked = cells.flag(8);
    request.blocked_reason = cells.codes(9);
    request.source = cells.text(10);
    request.rule_id = cells.u32(11);
    request.rule = cells.text(12);
    // Column 13 is the last one read for both layouts. Column 14 is the user data in a batch row
    // but the MD5 in a file row, so each builder carries on from 14 itself.
    request.user_id = cells.u32(13);
}

} // namespace

QVariantList firstRow(const QVariant &results)
{
    // Expects a list of rows, each itself a list. An answer that does not convert to a list gives
    // an empty row, just as an answer without rows does. Check for that before calling a builder,
    // since an empty row still yields a record, with request_id 0.
    const QVariantList rows = results.toList();
    return rows.isEmpty() ? QVariantList() : rows.first().toList();
}

std::unique_ptr<ScanRequest> batchRequest(const QVariantList &row)
{
    const Cells cells(row);
    // The caller owns the record. Fields that have no column in this layout, such as the hashes,
    // keep the defaults of ScanRequest.
    auto request = std::make_unique<ScanRequest>();
    readRequestHead(cells, *request);
    request->user_data = cells.text(14);
    request->open = cells.flag(15);
    // Read as signed because -1 is a valid value here: the files have not been counted yet.
    request->extracted_num = cells.s64(16);
    request->callback_url = cells.text(17);
    // Read as unsigned 32 bits and then cast, which keeps the bit pattern: 4294967295 becomes -1.
    request->callback_status = static_cast<qint32>(cells.u32(18));
    request->callback_retry = static_cast<qint32>(cells.u32(19));
    request->instance_id = cells.code(20);
    // Column 21 holds a text the record does not keep.
    request->receive_data_timestamp = cells.u64(22);
    return request;
}

std::unique_ptr<ScanRequest> fileRequest(const QVariantList &row, const QString &parentDataId)
{
    const Cells cells(row);
    auto request = std::make_unique<ScanRequest>();
    readRequestHead(cells, *request);
    request->md5 = cells.text(14);
    request->sha1 = cells.text(15);
    request->sha256 = cells.text(16);
    request->display_name = cells.text(17);
    request->size = cells.u64(18);
    request->workflow = cells.text(19);
    request->scan_duration = cells.measured(20);
    request->action_ran = cells.text(21);
    request->action_failed = cells.text(22);
    // This and the other detail texts replace the record's "{}" defaults, so a null column leaves
    // an empty text rather than an empty JSON object.
    request->filetype_details = cells.text(23);
    request->extraction_details = cells.text(24);
    request->vulnerability_details = cells.text(25);
    request->sanitized_details = cells.text(26);
    request->dlp_details = cells.text(27);
    request->yara_details = cells.text(28);
    request->metadata = cells.text(29);
    request->is_skip_hash = cells.flag(30);
    request->av_engine_count = static_cast<qint32>(cells.u32(31));
    request->worst_request_id = cells.u64(32);
    request->extracted_num = cells.s64(33);
    request->total_extracted_num = cells.u64(34);
    request->callback_url = cells.text(35);
    request->callback_status = static_cast<qint32>(cells.u32(36));
    request->callback_retry = static_cast<qint32>(cells.u32(37));
    request->sanitized_callback_url = cells.text(38);
    request->sanitized_callback_status = static_cast<qint32>(cells.u32(39));
    request->sanitized_callback_retry = static_cast<qint32>(cells.u32(40));
    request->download_url = cells.text(41);
    request->download_status = cells.i32(42);
    request->download_error = cells.text(43);
    request->cloud_details = cells.text(44);
    request->instance_id = cells.code(45);
    // Column 46 holds a text the record does not keep.
    request->current_av_verdict = cells.code(47);
    request->receive_data_timestamp = static_cast<quint64>(cells.s64(48));
    request->hash_time = cells.s64(49);
    request->signer_infos = cells.list(50);
    request->engine_stat = cells.map(51);
    // The row has no column for the parent, so the caller looks it up and passes it in; a cached
    // row carries it in column 36.
    request->parent_data_id = parentDataId;
    return request;
}

std::unique_ptr<ScanRequest> cachedRequest(const QVariantList &row)
{
    const Cells cells(row);
    auto request = std::make_unique<ScanRequest>();
    // The insert of a request carries no verdicts and no blocked flag: until its first update the row reads
    // as the request in progress that it is.
    const ScanRequest fresh;
    // This layout matches the other two only up to column 11. Column 12 is the user id here and
    // the rule name comes at 48, so readRequestHead() cannot serve it.
    request->request_id = cells.u64(0);
    request->request_type = cells.text(1);
    request->user_agent = cells.text(2);
    request->data_id = cells.text(3);
    request->upload_timestamp = cells.u64(4);
    request->start_time = cells.u64(5);
    request->duration = cells.s64(6);
    request->verdict = cells.codeOr(7, fresh.verdict);
    request->blocked = cells.flagOr(8, fresh.blocked);
    request->blocked_reason = cells.codes(9);
    request->source = cells.text(10);
    request->rule_id = cells.u32(11);
    request->user_id = cells.u32(12);
    request->md5 = cells.text(13);
    request->sha1 = cells.text(14);
    request->sha256 = cells.text(15);
    request->display_name = cells.text(16);
    request->size = cells.u64(17);
    request->workflow = cells.text(18);
    request->scan_duration = cells.s64(19);
    request->action_ran = cells.text(20);
    request->action_failed = cells.text(21);
    request->filetype_details = cells.text(22);
    request->extraction_details = cells.text(23);
    request->vulnerability_details = cells.text(24);
    request->sanitized_details = cells.text(25);
    request->dlp_details = cells.text(26);
    request->yara_details = cells.text(27);
    request->metadata = cells.text(28);
    request->is_skip_hash = cells.flag(29);
    request->user_data = cells.text(30);
    request->open = cells.flag(31);
    request->callback_url = cells.text(32);
    request->callback_status = cells.i32(33);
    request->callback_retry = cells.i32(34);
    request->latest_processed_name = cells.text(35);
    request->parent_data_id = cells.text(36);
    request->total_extracted_num = cells.u64(37);
    // Read unsigned and cast back, so a -1 held as 18446744073709551615 comes out as -1 again.
    request->extracted_num = static_cast<qint64>(cells.u64(38));
    request->av_engine_count = cells.i32(39);
    request->download_progress = cells.i32(40);
    request->downloaded_bytes = static_cast<qint64>(cells.u64(41));
    request->download_status = cells.i32(42);
    request->download_url = cells.text(43);
    request->download_error = cells.text(44);
    request->av_scan_time = cells.u64(45);
    request->worst_request_id = cells.u64(46);
    request->issues = cells.list(47);
    request->rule = cells.text(48);
    request->allowed_results = cells.codes(49);
    request->cloud_details = cells.text(50);
    request->sanitized_callback_url = cells.text(51);
    request->sanitized_callback_status = cells.i32(52);
    request->sanitized_callback_retry = cells.i32(53);
    // Like the verdict in column 7, this falls back to 255 until an update has written it.
    request->current_av_verdict = cells.codeOr(54, fresh.current_av_verdict);
    request->receive_data_timestamp = cells.u64(55);
    request->hash_time = cells.s64(56);
    request->signer_infos = cells.list(57);
    request->instance_id = cells.code(58);
    request->engine_stat = cells.map(59);
    return request;
}

ScanResult cachedResult(const QVariantList &row)
{
    const Cells cells(row);
    ScanResult result;
    // The columns do not follow the member order of ScanResult: the engine parameters, for
    // instance, come before the engine version. Match by number when changing either.
    result.result_id = cells.u64(0);
    result.request_id = cells.u64(1);
    result.eng_id = cells.text(2);
    result.engine_name = cells.text(3);
    result.engine_parameters = cells.text(4);
    result.engine_version = cells.text(5);
    result.database_version = cells.text(6);
    result.def_time = cells.u64(7);
    result.scan_time = cells.u64(8);
    result.scan_result_i = cells.code(9);
    result.threat_found = cells.text(10);
    result.location = cells.text(11);
    result.wait_time = static_cast<qint64>(cells.u64(12));
    return result;
}

// Naming the type in fromValue() fixes the type the variant carries, whatever integer the caller
// passed.
QVariant u64(quint64 value)
{
    return QVariant::fromValue<qulonglong>(value);
}
QVariant s64(qint64 value)
{
    return QVariant::fromValue<qlonglong>(value);
}
// Takes 64 bits and keeps the low 32 without complaint: 4294967297 becomes 1. Check the range
// beforehand if that matters.
QVariant u32(quint64 value)
{
    return QVariant::fromValue<uint>(static_cast<uint>(value));
}
// QVariant has no constructor for ushort, so a plain QVariant(value) would carry a wider type;
// fromValue() keeps it 16 bits wide.
QVariant u16(quint64 value)
{
    return QVariant::fromValue<ushort>(static_cast<ushort>(value));
}
// Values outside -32768 to 32767 wrap: 40000 becomes -25536.
QVariant s16(qint64 value)
{
    return QVariant::fromValue<short>(static_cast<short>(value));
}
// The parameter is signed but the result is not: -1 becomes 255.
QVariant u8(qint64 value)
{
    return QVariant::fromValue<uchar>(static_cast<uchar>(value));
}

} // namespace vek::core::scanrows
