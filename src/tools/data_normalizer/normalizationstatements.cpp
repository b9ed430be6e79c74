#include "tools/data_normalizer/normalizationstatements.h"

namespace vek::tools {

namespace {
QString blanks(int count)
{
    return QString(count, QLatin1Char(' '));
}
} // namespace

QString escapePattern()
{
    return QStringLiteral("(^|[^\\\\])((?:[\\\\][\\\\])*)"
                          "(?:([\\\\]ud[89ab][0-9a-f]{2}[\\\\]ud[c-f][0-9a-f])(?=[0-9a-f])"
                          "|([\\\\])(?=ud[89ab][0-9a-f]{2}|ud[c-f][0-9a-f]{2}|u0000|x))");
}

QString escapeReplacement()
{
    return QStringLiteral("\\1\\2\\3\\4\\4");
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
    // Only rows whose text changes are rewritten. The cheap tests come first and stay in this order inside one
    // condition, which the planner also keeps behind the instance test: a row can only change when it holds a
    // backslash (LIKE finds one faster than STRPOS), and an odd run of them before "x", "u0000" or a
    // surrogate's "ud8" to "udf" (other "u" escapes never change, so they skip the rewrite).
    const QString changes
        = QStringLiteral("CASE WHEN %1::TEXT LIKE '%\\\\%' AND %1::TEXT ~* "
                         "'(^|[^\\\\])(?:[\\\\][\\\\])*[\\\\](?:x|u0000|ud[89a-f])' "
                         "THEN %2 <> %1::TEXT ELSE FALSE END")
              .arg(column, replace);
    return QStringLiteral("UPDATE scan.file") + blanks(57) + QStringLiteral("SET %1 = %2").arg(column, replace)
        + blanks(57) + QStringLiteral("WHERE request_id > ?") + blanks(57) + QStringLiteral("AND instance_id = ?")
        + blanks(57) + QStringLiteral("AND ") + changes + QLatin1Char(';');
}

} // namespace vek::tools
