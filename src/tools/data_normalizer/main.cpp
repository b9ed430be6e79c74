/*
 * Runs one normalizing statement for each database instance that a first query lists. run() loads
 * the configuration, opens the log, creates the application object, starts the Postgres service
 * and connects, in that order, since each step may need what came before. What it creates is kept
 * in a Run owned by main(), so early returns and exceptions share one ordered release. A failed
 * instance is reported and the loop goes on, but the exit code becomes 1.
 */
#include "common/base/exception.h"
#include "common/config/coreconfigloader.h"
#include "common/platform/configsource.h"
#include "core/postgres/deploymentid.h"
#include "core/postgres/postgresservice.h"
#include "tools/data_normalizer/normalizationstatements.h"

#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

namespace {

// The values index the tag table in writeLogLine, so the two must keep the same order.
enum LogLineLevel { LineInfo = 0, LineWarning = 1, LineError = 2 };

// Flushed at once, so the text is out before the next, possibly long, step begins.
void print(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

// One tagged line of the tool's own log file.
void writeLogLine(QFile &file, int level, const QString &message)
{
    // The level is clamped before it indexes the table: -1 gives the info tag and 5 the error tag,
    // never a read past the end.
    static const char *const tags[] = {"[INFO\t]", "[WARNING]", "[ERROR\t]"};
    const QByteArray line = QByteArray(tags[qBound(0, level, 2)]) + ' '
        + QDateTime::currentDateTime().toString(QStringLiteral("yyyy.MM.dd hh:mm:ss.zzz")).toUtf8() + ": "
        + message.toUtf8() + '\n';
    file.write(line);
    file.flush();
}

// Returns 1 when the help text was printed and the run should end there, otherwise 0. The mode is
// set only when there are no options; other arguments leave it as the caller passed it.
// QCoreApplication must already exist, as the arguments are read from it.
int parseArguments(QString &mode)
{
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() == 2
        && (arguments.at(1) == QLatin1String("-h") || arguments.at(1) == QLatin1String("--help"))) {
        print(stdout,
              QStringLiteral("Usage:\n"
                             " * tarvex-data-normalizer\n"
                             " Options and arguments (and corresponding environment variables):\n"
                             " * no options\t: Normalize the data, default: filetype details\n"
                             " * -h\t\t: (--help) instruction\n"));
        return 1;
    }
    if (arguments.size() == 1)
        mode = QStringLiteral("normalize");
    return 0;
}

namespace {

// The objects of one run, released in the reverse order of their creation.
struct Run
{
    std::unique_ptr<vek::core::CoreConfigLoader> loader;
    QFile logFile;
    std::unique_ptr<QCoreApplication> app;
    std::unique_ptr<vek::core::PostgresService> service;
    std::unique_ptr<QSqlDatabase> db;
    std::unique_ptr<QSqlQuery> query;
    QString connectionName;
    bool removeConnection = false;

    // The query uses the connection and the connection came from the service, so they go in that
    // order, with the application object last. Resetting an empty pointer does nothing, so the
    // destructor may call this again after main() has done so.
    void releaseThroughApp()
    {
        query.reset();
        db.reset();
        service.reset();
        app.reset();
    }

    // Qt wants no query or database object left on a connection when it is removed, hence the
    // removal after the release. The loader goes last because the service was given a plain
    // pointer to it.
    ~Run()
    {
        releaseThroughApp();
        if (removeConnection)
            QSqlDatabase::removeDatabase(connectionName);
        logFile.close();
        loader.reset();
    }
};

// Normalizes one instance's rows; false with the reason on failure.
bool normalizeInstance(QSqlQuery &query, const QString &instanceId, const QString &lastRequestId, QString *error)
{
    bool idOk = false;
    bool requestOk = false;
    // Empty text, which is also what a NULL column turns into, does not convert and is rejected
    // below instead of being taken as 0.
    const qlonglong instance = instanceId.toLongLong(&idOk);
    const qlonglong request = lastRequestId.toLongLong(&requestOk);
    if (!idOk) {
        *error = QStringLiteral("Invalid instance id: '%1'").arg(instanceId);
        return false;
    }
    if (!requestOk) {
        *error = QStringLiteral("Invalid last request id: '%1'").arg(lastRequestId);
        return false;
    }
    if (!query.prepare(vek::tools::normalizeStatement())) {
        *error = query.lastError().text();
        return false;
    }
    // Values are bound by position, the request before the instance, which is the reverse of this
    // function's parameters. Both are 64-bit integers, so swapping them would raise no type error
    // and would run the statement with the wrong values.
    query.addBindValue(request);
    query.addBindValue(instance);
    if (!query.exec()) {
        *error = query.lastError().text();
        return false;
    }
    return true;
}

// Returns the exit code. The early returns release nothing themselves: what has been created so
// far sits in r and is released by its owner.
int run(int argc, char **argv, Run &r)
{
    const QString configPath = QString::fromLatin1(vek::platform::ConfigurationPath);
    {
        vek::platform::ConfigSource source = vek::platform::openConfigSource();
        if (source.settings->status() != QSettings::NoError)
            throw vek::ConfigException(QStringLiteral("Can't read config from %1").arg(configPath));
        const auto kind = source.isIniFile ? vek::config::SourceKind::IniFile : vek::config::SourceKind::Registry;
        vek::core::validateCoreConfig(source.settings.get(), kind);
        r.loader = std::make_unique<vek::core::CoreConfigLoader>(source.settings.get(), kind, configPath);
    }
    vek::setDeploymentIdPrefix(r.loader->deploymentIdPrefixValue());

    // The name carries the day and the file is opened for appending, so several runs on one day
    // add to the same log.
    const QString logPath = r.loader->logsDirectory() + QStringLiteral("/data_normalizer-%1.log")
                                                             .arg(QDate::currentDate().toString(QStringLiteral("yyyyMMdd")));
    r.logFile.setFileName(logPath);
    const bool logOpen = r.logFile.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text);
    print(stdout, QStringLiteral("File log: ") + logPath + QLatin1Char('\n'));
    if (!logOpen) {
        print(stderr, QStringLiteral("ERROR: Cannot open file log: ") + logPath + QLatin1Char('\n'));
        return 1;
    }

    // Has to precede parseArguments(), which reads the arguments through the application object.
    r.app = std::make_unique<QCoreApplication>(argc, argv);
    QString mode;
    if (parseArguments(mode) == 1)
        return 1;

    r.service = std::make_unique<vek::core::PostgresService>(r.loader.get(), false, false);
    r.service->setStopAlsoWhenShared(true);
    if (!r.service->start(false, true, false)) {
        writeLogLine(r.logFile, LineError, QStringLiteral("Failed to init Postgres service"));
        return 1;
    }

    const QString dbName = r.service->connectionInfo().dbname;
    r.db = std::make_unique<QSqlDatabase>();
    const bool connected = r.service->connect(r.db.get(), dbName, &r.connectionName, true);
    // Set before the result is looked at, so that a failed attempt also has its connection name
    // removed at the end.
    r.removeConnection = true;
    if (!connected) {
        writeLogLine(r.logFile, LineError, QStringLiteral("Cannot connect to Postgres server: %1").arg(dbName));
        return 1;
    }
    // Without the normalize mode the run ends here with 0, having only connected.
    if (mode != QLatin1String("normalize"))
        return 0;

    r.query = std::make_unique<QSqlQuery>(*r.db);
    if (!r.query->exec(vek::tools::selectInstancesStatement())) {
        print(stderr, QStringLiteral("ERROR: Data normalization is failed.\n"));
        writeLogLine(r.logFile, LineError,
                     QStringLiteral("Select all last_request_id unsuccessfully. %1").arg(r.query->lastError().text()));
        return 1;
    }
    // The rows are copied out first because the loop below prepares its statement on the same
    // query object, which discards the result being read.
    std::vector<std::pair<QString, QString>> instances;
    while (r.query->next())
        instances.emplace_back(r.query->value(0).toString(), r.query->value(1).toString());

    const QString column = QString::fromLatin1(vek::tools::TargetColumn);
    int exitCode = 0;
    for (const auto &[instanceId, lastRequestId] : instances) {
        QString error;
        if (normalizeInstance(*r.query, instanceId, lastRequestId, &error)) {
            print(stdout, QStringLiteral("Data normalization is done, data: %1, instance id: %2\n").arg(column, instanceId));
            writeLogLine(r.logFile, LineInfo,
                         QStringLiteral("Data normalization is done, data: %1, instance id: %2").arg(column, instanceId));
        } else {
            // A failed instance does not stop the others, but the run must not report success.
            exitCode = 1;
            print(stderr, QStringLiteral("WARNING: Data normalization is failed, data: %1, instance id: %2\n")
                              .arg(column, instanceId));
            writeLogLine(r.logFile, LineWarning,
                         QStringLiteral("Data normalization is failed, data: %1, instance id: %2. %3")
                             .arg(column, instanceId, error));
        }
    }
    return exitCode;
}

} // namespace

int main(int argc, char **argv)
{
    // Declared outside the try block so that the handler still finds the log file and can release
    // the objects itself.
    Run r;
    try {
        return run(argc, argv, r);
    } catch (const vek::Exception &e) {
        // The database objects go before the message is written, while the log file stays open for
        // it. An exception from before the log was opened reaches only the error stream.
        r.releaseThroughApp();
        print(stderr, e.message());
        if (r.logFile.isOpen()) {
            r.logFile.write(e.message().toUtf8() + '\n');
            r.logFile.flush();
        }
        return 1;
    }
}
