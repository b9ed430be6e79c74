#pragma once

#include <QMetaType>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace vek::core {

// One scan as the scan tables, the request cache and the scan services hold it: who asked and how, the
// file and its hashes, progress, verdicts, callbacks and the post-processing details. A plain value.
struct ScanRequest
{
    quint64 request_id = 0;
    QString request_type;
    QString user_agent;
    QString data_id;
    quint64 receive_data_timestamp = 0;
    quint64 upload_timestamp = 0;
    qint64 hash_time = -1; // -1: not measured
    quint64 start_time = 0;
    qint64 duration = -1; // -1: not measured
    quint16 verdict = 255; // "In Progress" while the scan runs
    quint16 current_av_verdict = 255;
    bool blocked = true;
    QString source; // "rest", "batch", "batched" or "extracted"
    quint32 rule_id = 0;
    QString rule;
    quint32 user_id = 0;
    QString md5;
    QString sha1;
    QString sha256;
    QString display_name;
    quint64 size = 0;
    QString workflow;
    qint64 scan_duration = -1; // -1: not measured
    QString action_ran;
    QString action_failed;
    // JSON object texts.
    QString filetype_details = QStringLiteral("{}");
    QString extraction_details = QStringLiteral("{}");
    QString vulnerability_details = QStringLiteral("{}");
    QString sanitized_details = QStringLiteral("{}");
    QString dlp_details = QStringLiteral("{}");
    QString yara_details = QStringLiteral("{}");
    QString metadata = QStringLiteral("{}");
    bool is_skip_hash = false;
    QString user_data;
    bool open = true;
    QString callback_url;
    qint32 callback_status = 0;
    qint32 callback_retry = 0;
    QString cloud_details = QStringLiteral("{}");
    QString sanitized_callback_url;
    qint32 sanitized_callback_status = 0;
    qint32 sanitized_callback_retry = 0;
    QString latest_processed_name;
    QString parent_data_id;
    quint64 worst_request_id = 0;
    quint64 total_extracted_num = 0;
    qint64 extracted_num = 0; // -1 read from the scan tables: not counted yet
    qint32 av_engine_count = 0;
    qint32 download_progress = 0;
    qint64 downloaded_bytes = 0;
    qint32 download_status = 0;
    QString download_url;
    QString download_error;
    quint64 av_scan_time = 0;
    QVariantList issues;
    quint64 current_extracted_size = 0;
    quint64 estimated_size = 0;
    QSet<quint16> allowed_results;
    QSet<quint16> blocked_reason;
    quint16 instance_id = 0;
    QVariantList signer_infos;
    QVariantMap engine_stat;
    bool is_distribute_extracted_request = false;
    QString file_id;
    QVariantMap request;
    QString archive;
    QString root_file_name;
    quint64 current_archive_depth = 0;
    bool threat_found = false;
    qint32 threat_items = 0;
    QString parent_archive_data_id;
    QString parent_archive_file_id;
    QString direct_parent_archive_file_type;
    bool encrypt_after_sanitize = false;
    bool not_supported_sanitization = true;
};

} // namespace vek::core

Q_DECLARE_METATYPE(vek::core::ScanRequest)
