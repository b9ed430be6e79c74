#pragma once

#include "core/scan/scanrequest.h"
#include "core/scan/scanresult.h"

#include <QVariantList>

#include <memory>

namespace vek::core::scanrows {

// The row layouts the scan commands answer with, read by column position. A column past a row's end reads
// as an invalid value (zero, false or empty after conversion); nothing is read past the end.

// The first row of a command's answer; empty when there is none.
QVariantList firstRow(const QVariant &results);

// "scan.getBatch", 23 columns.
std::unique_ptr<ScanRequest> batchRequest(const QVariantList &row);
// "scan.getFile", 52 columns; parentDataId is the one looked up for the request's source.
std::unique_ptr<ScanRequest> fileRequest(const QVariantList &row, const QString &parentDataId);
// "cached_scan.getCachedRequest", 60 columns.
std::unique_ptr<ScanRequest> cachedRequest(const QVariantList &row);
// A row of "cached_scan.getResults", 13 columns.
ScanResult cachedResult(const QVariantList &row);

// The typed values the commands and cache records take: a field travels as the type its column takes, cut
// to its width.
QVariant u64(quint64 value);
QVariant s64(qint64 value);
QVariant u32(quint64 value);
QVariant u16(quint64 value);
QVariant s16(qint64 value);
QVariant u8(qint64 value);

} // namespace vek::core::scanrows
