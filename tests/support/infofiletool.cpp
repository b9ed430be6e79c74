// Writes a connection-info file for test and demo installations:
//   vek-infofile <library directory> key=value ...
// The key file in that directory is created when missing. Keys are those of the record's map form.
#include "common/base/exception.h"
#include "common/base/tripledescipher.h"
#include "core/postgres/postgresinfofile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdio>

// The exit code tells failures apart: 2 for a bad command line, 1 when the key file or the info
// file could not be written, 0 when the record is on disk.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: vek-infofile <library directory> key=value ...\n");
        return 2;
    }
    const QDir library(args.at(1));
    vek::core::PostgresInfo info;
    for (const QString &arg : args.mid(2)) {
        // The first '=' splits the pair, so a value may hold more of them: password=a=b gives the
        // key password and the value a=b. Without one, indexOf returns -1, left(-1) yields the
        // whole argument as the key, and the value is empty.
        const int eq = arg.indexOf(QLatin1Char('='));
        const QString key = arg.left(eq);
        const QString value = eq < 0 ? QString() : arg.mid(eq + 1);
        if (key == QLatin1String("host")) info.host = value;
        else if (key == QLatin1String("port")) info.port = value.toInt();
        else if (key == QLatin1String("user")) info.user = value;
        else if (key == QLatin1String("password")) info.password = value;
        else if (key == QLatin1String("type")) info.type = value;
        else if (key == QLatin1String("dbname")) info.dbname = value;
        else if (key == QLatin1String("private_password")) info.private_password = value;
        else if (key == QLatin1String("instance_name")) info.instance_name = value;
        else if (key == QLatin1String("deployment_id")) info.deployment_id = value;
        else {
            // All arguments are parsed before the library directory is touched, so a mistyped key
            // leaves existing files as they were.
            std::fprintf(stderr, "unknown key: %s\n", qPrintable(key));
            return 2;
        }
    }
    try {
        vek::TripleDesCipher cipher;
        cipher.loadOrCreateKeyFile(library.filePath(QStringLiteral("tarvex_postgres.cat")));
        const QString path = library.filePath(QStringLiteral("tarvex_postgres.dat"));
        // The result is ignored because a missing file is the normal case on a first run. After a
        // failed write the previous record is gone.
        QFile::remove(path);
        QString error;
        if (!vek::core::PostgresInfoFile::write(cipher, info, path, &error)) {
            std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(path), qPrintable(error));
            return 1;
        }
    } catch (const vek::Exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
