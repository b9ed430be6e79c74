// Prints the tool's UPDATE statement with its two bound values as the markers @LAST@ and @INSTANCE@,
// so the benchmark can send exactly the same statement through psql.
#include "tools/data_normalizer/normalizationstatements.h"

#include <cstdio>

int main()
{
    const QString statement = vek::tools::normalizeStatement();
    QString out;
    bool quoted = false;
    int placeholder = 0;
    for (const QChar ch : statement) {
        if (ch == QLatin1Char('\''))
            quoted = !quoted;
        if (ch == QLatin1Char('?') && !quoted)
            out += placeholder++ == 0 ? QStringLiteral("@LAST@") : QStringLiteral("@INSTANCE@");
        else
            out += ch;
    }
    std::printf("%s\n", out.toUtf8().constData());
    return placeholder == 2 ? 0 : 1;
}
