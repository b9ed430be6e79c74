#pragma once

#include <QMap>
#include <QSet>
#include <QString>
#include <QtGlobal>

namespace vek {

// A scan result code: a verdict of the whole scan or one engine's outcome. Any 16-bit value can occur; the
// named ones are those of core::scanResultCodes().
enum Verdict : quint16 {};

} // namespace vek

namespace vek::core {

using ScanVerdict = vek::Verdict;

// Result name -> code (35 entries; 4, 5, 6, 11, 1001 and 1006 have no name).
const QMap<QString, quint16> &scanResultCodes();
// Code -> rank, 1 the most severe; codes without a rank are missing.
const QMap<quint16, int> &scanResultRank();
// The codes 0, 7, 18, 21, 23 and 1014.
const QSet<quint16> &resultCodeSubset();

// A set of result codes <-> its JSON array text, as the scan tables store one.
QSet<quint16> resultCodeSetFromJson(const QString &json);
QString resultCodeSetToJson(const QSet<quint16> &codes);

} // namespace vek::core
