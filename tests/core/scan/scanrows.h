#pragma once

#include "core/scan/scanrequest.h"
#include "core/scan/scanresult.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <string>

// Canned answers of the scan commands, column by column, with what each column reads as in a record: the
// rows the scan database facade and the cache workers built on it are tested with.
namespace vek::test::scanrows {

// Cells and command arguments of exactly these QVariant types.
QVariant u64(quint64 value); // qulonglong
QVariant s64(qint64 value); // qlonglong
QVariant u32(quint32 value); // uint
QVariant u16(quint16 value); // ushort
QVariant s16(qint16 value); // short
QVariant u8(quint8 value); // uchar

// A record's fields by name, each as text: numbers in decimal, flags "true" or "false", code sets as a
// sorted JSON array, lists and maps as compact JSON.
using Fields = QMap<QString, QString>;

// One column of a row layout: the field it fills (null: none), the cell of the canned row, the field's text
// when read from that cell, and its text when the row ends before the column.
struct Column
{
    const char *field;
    QVariant cell;
    const char *read;
    const char *missing;
};
using Layout = QList<Column>;

// "scan.getBatch", 23 columns; "scan.getFile", 52 columns (parent_data_id comes from the parent lookup);
// "cached_scan.getCachedRequest", 60 columns; a row of "cached_scan.getResults", 13 columns.
const Layout &batchLayout();
const Layout &fileLayout();
const Layout &cachedRequestLayout();
const Layout &resultLayout();

// The first `columns` cells of the canned row (all with -1).
QVariantList row(const Layout &layout, int columns = -1);
// The fields of a record read from that row: each column's read or missing text over `defaults`.
Fields expectedFields(const Layout &layout, const Fields &defaults, int columns = -1);
// A command's answer holding the given rows.
QVariantList answer(const QList<QVariantList> &rows);

// A request whose fields each hold a value of their own, none the default of a new request except the
// verdicts and the blocked flag, which hold a new request's.
core::ScanRequest distinctRequest(const QString &dataId);

Fields requestFields(const core::ScanRequest &request);
Fields resultFields(const core::ScanResult &result);

// "field: got …, want …" for each field that differs; empty when the records agree.
std::string differences(const Fields &actual, const Fields &expected);

} // namespace vek::test::scanrows
