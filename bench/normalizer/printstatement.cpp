// Prints the tool's session setting and its statements for one instance as a psql script, the two bound
// values as the markers @LAST@ and @INSTANCE@, so the benchmark can send exactly the same statements
// through psql. The array found by the first statement is handed to the second in a psql variable.
#include "tools/data_normalizer/normalizationstatements.h"

#include <QStringList>

#include <cstdio>

namespace {

// The statement with its placeholders replaced in order; false when their count differs.
bool fill(QString statement, const QStringList &values, QString *out)
{
    bool quoted = false;
    int placeholder = 0;
    for (const QChar ch : statement) {
        if (ch == QLatin1Char('\''))
            quoted = !quoted;
        if (ch == QLatin1Char('?') && !quoted)
            *out += placeholder < values.size() ? values.at(placeholder++) : QString();
        else
            *out += ch;
    }
    return placeholder == values.size();
}

} // namespace

int main()
{
    QString select;
    QString update;
    if (!fill(vek::tools::selectChangingRowsStatement(), {QStringLiteral("@LAST@"), QStringLiteral("@INSTANCE@")},
            &select)
        || !fill(vek::tools::normalizeStatement(),
            {QStringLiteral("@LAST@"), QStringLiteral("@INSTANCE@"), QStringLiteral(":'array_agg'")}, &update))
        return 1;
    select.chop(1); // \gset sends the query in place of the semicolon
    // psql leaves the variable unset for a NULL array: then there is nothing to rewrite.
    std::printf("%s\n\\unset array_agg\n%s \\gset\n\\if :{?array_agg}\n%s\n\\endif\n",
        vek::tools::sessionSettingsStatement().toUtf8().constData(), select.toUtf8().constData(),
        update.toUtf8().constData());
    return 0;
}
