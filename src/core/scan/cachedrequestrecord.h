#pragma once

#include "core/scan/cachefileinfo.h"
#include "core/scan/scanrequest.h"
#include "core/scan/scanresult.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// The record of a scan request in the shared-cache module: named fields keyed by the request's data id,
// written in groups that leave each other's fields alone. The field names and encodings are a stored format
// that other instances read.
namespace vek::core::cachedrecord {

// The fields a new request writes, those of a running request, and those known once its file is there.
QVariantMap insertFields(const ScanRequest &request);
QVariantMap updateFields(const ScanRequest &request);
QVariantMap fileDownloadedFields(const ScanRequest &request);

QVariantMap sanitizedFileFields(const SanitizedFileInfo &file);
QStringList sanitizedFileFieldNames();
QVariantMap dlpFileFields(const DlpFileInfo &file);
QStringList dlpFileFieldNames();

// A new request filled from a whole record. A field that is not there reads 0, empty or false, the details
// texts "{}", and the progress fields (verdicts and blocked) as a new request holds them.
ScanRequest requestFromRecord(const QVariantMap &record);

// The "scan_results" text of a result list, and the list read back from it.
QString resultsText(const QList<ScanResult> &results);
QList<ScanResult> resultsFromText(const QString &text);

} // namespace vek::core::cachedrecord
