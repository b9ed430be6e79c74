// The floor of the tool's fixed cost in this design: the application object, one QPSQL session with the
// tool's settings, the tool's SELECT, and exit. Arguments: host port user database; the password comes
// from PGPASSWORD, as for psql.
#include "tools/data_normalizer/normalizationstatements.h"

#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlQuery>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 5)
        return 2;
    int rows = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("floor"));
        db.setHostName(args.at(1));
        db.setPort(args.at(2).toInt());
        db.setUserName(args.at(3));
        db.setDatabaseName(args.at(4));
        if (db.open()) {
            QSqlQuery query(db);
            if (query.exec(vek::tools::selectInstancesStatement())) {
                rows = 0;
                while (query.next())
                    ++rows;
            }
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("floor"));
    return rows >= 0 ? 0 : 1;
}
