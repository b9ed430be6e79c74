/*
 * Treats digits between two underscores in an engine id as a variable part, either dropping them
 * for a generic id or putting a wildcard in their place in a LIKE pattern whose other characters
 * match literally.
 */
#include "common/update/engineid.h"

#include <QRegularExpression>

namespace vek::update {

namespace {

const QRegularExpression &apiVersionPart()
{
    static const QRegularExpression pattern(QStringLiteral("_\\d+_"));
    return pattern;
}

QString escapeLike(QStringView text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('%') || c == QLatin1Char('_'))
            escaped += QLatin1Char('\\');
        escaped += c;
    }
    return escaped;
}

} // namespace

QString genericEngineId(const QString &engineId)
{
    // "a_12_b" becomes "a_b". Matches do not overlap, so "a_1_2_b" keeps its second number and
    // becomes "a_2_b".
    return QString(engineId).replace(apiVersionPart(), QStringLiteral("_"));
}

QString folderLikePattern(const QString &engineId)
{
    QString pattern;
    qsizetype literalStart = 0;
    QRegularExpressionMatchIterator matches = apiVersionPart().globalMatch(engineId);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        pattern += escapeLike(QStringView(engineId).mid(literalStart, match.capturedStart() - literalStart));
        // The underscores are escaped and the percent sign is not: "a_12_b" gives "a\_%\_b".
        pattern += QStringLiteral("\\_%\\_");
        literalStart = match.capturedEnd();
    }
    pattern += escapeLike(QStringView(engineId).mid(literalStart));
    return pattern;
}

} // namespace vek::update
