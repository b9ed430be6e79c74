/*
 * Holds the tables for the numeric scan result codes and turns sets of such codes into JSON text
 * and back. Each table function returns a reference to a function-local static: it is built on the
 * first call, under the language's thread-safe initialization, and is constant from then on, so
 * callers may keep the reference. The JSON pair goes through a QVariantList in both directions.
 */
#include "core/scan/scanresultcodes.h"

#include "common/base/commonfunctions.h"

#include <QVariantList>

namespace vek::core {

const QMap<QString, quint16> &scanResultCodes()
{
    static const QMap<QString, quint16> codes {
        { QStringLiteral("No Threat Detected"), 0 },
        { QStringLiteral("Infected"), 1 },
        { QStringLiteral("Suspicious"), 2 },
        { QStringLiteral("Failed"), 3 },
        { QStringLiteral("Whitelisted"), 7 },
        { QStringLiteral("Blacklisted"), 8 },
        { QStringLiteral("Exceeded Archive Depth"), 9 },
        { QStringLiteral("Not Scanned"), 10 },
        { QStringLiteral("Encrypted Archive"), 12 },
        { QStringLiteral("Exceeded Archive Size"), 13 },
        { QStringLiteral("Exceeded Archive File Number"), 14 },
        { QStringLiteral("Password Protected Document"), 15 },
        { QStringLiteral("Exceeded Archive Timeout"), 16 },
        { QStringLiteral("Mismatch"), 17 },
        { QStringLiteral("Potentially Vulnerable File"), 18 },
        { QStringLiteral("Cancelled"), 19 },
        { QStringLiteral("Sensitive Data Found"), 20 },
        { QStringLiteral("Yara Rule Matched"), 21 },
        { QStringLiteral("Potentially Unwanted"), 22 },
        { QStringLiteral("Unsupported File Type"), 23 },
        { QStringLiteral("Extraction Failed"), 24 },
        { QStringLiteral("Scan Failed"), 25 },
        { QStringLiteral("In Progress"), 255 },
        { QStringLiteral("Has Vulnerability"), 1002 },
        { QStringLiteral("Sanitized"), 1003 },
        { QStringLiteral("Converted"), 1004 },
        { QStringLiteral("Unconverted"), 1005 },
        { QStringLiteral("Sanitization Failed"), 1007 },
        { QStringLiteral("Sanitization Timed Out"), 1008 },
        { QStringLiteral("Encryption Failed"), 1009 },
        { QStringLiteral("Encryption Timed Out"), 1010 },
        { QStringLiteral("Unsupported Sanitization File Type"), 1011 },
        { QStringLiteral("Prevent Data Leak Failed"), 1012 },
        { QStringLiteral("Prevent Data Leak Timed Out"), 1013 },
        { QStringLiteral("Skip Processing Fast Symlink"), 1014 },
    };
    return codes;
}

// Not every named code is ranked: 1007 to 1013 are absent, and a plain QMap::value() gives 0 for
// them, which sorts ahead of rank 1, so test with contains() or pass a default. Rank 255 is shared
// by 255 and 1002 to 1005, so a rank does not identify a code.
const QMap<quint16, int> &scanResultRank()
{
    // 1001 and 1006 are the overall "failed" and "not scanned" verdicts, which have no result name.
    static const QMap<quint16, int> ranks {
        { 19, 1 },
        { 1, 2 },
        { 8, 3 },
        { 7, 4 },
        { 22, 5 },
        { 2, 6 },
        { 20, 7 },
        { 18, 8 },
        { 21, 9 },
        { 1001, 11 },
        { 1006, 12 },
        { 13, 13 },
        { 14, 14 },
        { 12, 15 },
        { 15, 16 },
        { 17, 17 },
        { 9, 18 },
        { 16, 19 },
        { 0, 20 },
        { 23, 21 },
        { 10, 22 },
        { 3, 23 },
        { 24, 24 },
        { 25, 25 },
        { 1014, 26 },
        { 255, 255 },
        { 1002, 255 },
        { 1003, 255 },
        { 1004, 255 },
        { 1005, 255 },
    };
    return ranks;
}

const QSet<quint16> &resultCodeSubset()
{
    static const QSet<quint16> codes { 0, 7, 18, 21, 23, 1014 };
    return codes;
}

QSet<quint16> resultCodeSetFromJson(const QString &json)
{
    QSet<quint16> codes;
    // Empty text means an empty set and does not reach the parser.
    if (json.isEmpty())
        return codes;
    // Duplicates collapse in the set, and the cast keeps the low 16 bits: 65537 is stored as 1.
    for (const QVariant &value : jsonToVariantList(json))
        codes.insert(static_cast<quint16>(value.toInt()));
    return codes;
}

QString resultCodeSetToJson(const QSet<quint16> &codes)
{
    QVariantList list;
    list.reserve(codes.size());
    // QSet has no defined order, so equal sets can give different texts; compare the sets, not the
    // JSON.
    for (const quint16 code : codes)
        list.append(int(code));
    return variantListToJson(list);
}

} // namespace vek::core
