#include "tools/data_normalizer/normalizationstatements.h"

namespace vek::tools {

namespace {
QString blanks(int count)
{
    return QString(count, QLatin1Char(' '));
}

// What follows the odd backslash of an escape that is rewritten unless it is half of a pair.
constexpr char EscapeTails[] = "ud[89ab][0-9a-f]{2}|ud[c-f][0-9a-f]{2}|u0000|x";
// A high and a low surrogate escape with one backslash between them, all but the low's last digit.
constexpr char PairBody[] = "[\\\\]ud[89ab][0-9a-f]{2}[\\\\]ud[c-f][0-9a-f]";
// The character before a run of backslashes, and the run's even part.
constexpr char RunStart[] = "(^|[^\\\\])";
constexpr char EvenRun[] = "(?:[\\\\][\\\\])*";
} // namespace

QString escapePattern()
{
    return QStringLiteral("%1(%2)(?:(%3)(?=[0-9a-f])|([\\\\])(?=%4))")
        .arg(QLatin1String(RunStart), QLatin1String(EvenRun), QLatin1String(PairBody), QLatin1String(EscapeTails));
}

QString escapeReplacement()
{
    return QStringLiteral("\\1\\2\\3\\4\\4");
}

QString changeCondition()
{
    const QString text = QString::fromLatin1(TargetColumn) + QStringLiteral("::TEXT");
    // The cheap tests come first and stay in this order inside one condition, which the planner also keeps
    // behind the instance test: a row can only change when it holds a backslash, and an odd run of them before
    // "x", "u0000" or a surrogate's "ud8" to "udf". Such a row changes exactly when not every escape after an
    // odd run is half of a pair the pattern keeps. Counting both is far cheaper than running the rewrite, which
    // is then done once, for the rows that change. With each pair of backslashes made a blank, each backslash left
    // stands for an odd run, and no escape is joined up across a removed run.
    return QStringLiteral("CASE WHEN %1 LIKE '%\\\\%' AND %1 ~* '%2%3[\\\\](?:x|u0000|ud[89a-f])' "
                          "THEN REGEXP_COUNT(REPLACE(%1, '\\\\', ' '), '[\\\\](?:%4)', 1, 'i') "
                          "> 2 * REGEXP_COUNT(%1, '%2%3%5(?=[0-9a-f])', 1, 'i') ELSE FALSE END")
        .arg(text, QLatin1String(RunStart), QLatin1String(EvenRun), QLatin1String(EscapeTails),
             QLatin1String(PairBody));
}

QString selectInstancesStatement()
{
    return QStringLiteral("SELECT instance_id, last_request_id") + blanks(61)
        + QStringLiteral("FROM warehouse.control_refresh") + blanks(61) + QStringLiteral("ORDER BY instance_id;");
}

QString normalizeStatement()
{
    const QString column = QString::fromLatin1(TargetColumn);
    const QString replace
        = QStringLiteral("REGEXP_REPLACE(%1::TEXT, '%2', '%3', 'gi')").arg(column, escapePattern(), escapeReplacement());
    return QStringLiteral("UPDATE scan.file") + blanks(57) + QStringLiteral("SET %1 = %2").arg(column, replace)
        + blanks(57) + QStringLiteral("WHERE request_id > ?") + blanks(57) + QStringLiteral("AND instance_id = ?")
        + blanks(57) + QStringLiteral("AND ") + changeCondition() + QLatin1Char(';');
}

} // namespace vek::tools
