/*
 * Creates a PostgreSQL cluster on disk, runs its server as a child process and hands out SQL
 * connections to it. init() must come before the first start(), which returns only once a login
 * has succeeded; database(), exec() and query() then use the port that start() or attach()
 * recorded. initdb and the server both go through prepareChild(), so they run under the account
 * that was given the data directory. Failures are thrown as std::runtime_error, and the destructor
 * ends the server through stop().
 */
#include "pgcluster.h"

#include "loopbackport.h"
#include "serverguard.h"

#include "common/platform/serveraccount.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>

#include <csignal>
#include <grp.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vek::test {

namespace {

std::runtime_error failure(const QString &text)
{
    return std::runtime_error(text.toStdString());
}

void prepareChild(QProcess &process, const platform::ServerAccount &account)
{
    // The account's values are copied into plain numbers because the modifier runs in the child
    // just before the program is executed, where little beyond system calls may be used.
    account.prepare(process);
    const bool drop = account.dropsPrivileges();
    const uid_t uid = account.uid();
    const gid_t gid = account.gid();
    process.setChildProcessModifier([drop, uid, gid] {
        // Groups come first and the user last: once setuid() has given up root, the other two
        // calls would be refused. A failed step exits with 126 rather than running the program
        // under the wrong account.
        if (drop && (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
            _exit(126);
        // The server must not outlive the test program. After the change of account, which clears it.
        prctl(PR_SET_PDEATHSIG, SIGINT);
    });
}

} // namespace

void makeTraversable(const QString &path)
{
    const QFileInfo info(path);
    // A directory is handled itself, anything else starts at its parent. For a file /tmp/a/pw the
    // loop visits /tmp/a and /tmp, then stops at "/", whose length is 1.
    QString dir = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
    while (dir.size() > 1) {
        struct stat st;
        const QByteArray native = QFile::encodeName(dir);
        if (::stat(native.constData(), &st) == 0 && (st.st_mode & S_IXOTH) == 0)
            ::chmod(native.constData(), (st.st_mode & 07777) | S_IXGRP | S_IXOTH);
        dir = QFileInfo(dir).absolutePath();
    }
}

// The path is made absolute because initdb and the server run with "/" as their working directory,
// where a relative one would point elsewhere.
PgCluster::PgCluster(const QString &dataDirectory, const QString &user, const QString &password)
    : m_dataDirectory(QFileInfo(dataDirectory).absoluteFilePath())
    , m_user(user)
    , m_password(password)
{
}

PgCluster::~PgCluster()
{
    stop();
}

void PgCluster::init()
{
    const platform::ServerAccount account = platform::ServerAccount::current();
    if (!account.isValid())
        throw failure(account.errorString());
    // The server refuses a data directory that is open to others, hence mode 0700.
    QDir().mkpath(m_dataDirectory);
    ::chmod(QFile::encodeName(m_dataDirectory).constData(), 0700);
    account.takeOwnership(m_dataDirectory);
    // Only the parents are opened up; passing the data directory itself would add search
    // permission to its 0700.
    makeTraversable(QFileInfo(m_dataDirectory).absolutePath());

    // The password reaches initdb through a file, which keeps it out of the process list. The
    // directory goes away with this object when init() returns or throws.
    QTemporaryDir pwDir;
    ::chmod(QFile::encodeName(pwDir.path()).constData(), 0700);
    account.takeOwnership(pwDir.path());
    makeTraversable(pwDir.path());
    const QString pwFile = pwDir.filePath(QStringLiteral("pw"));
    {
        // The inner scope closes the file, so the password is written out before initdb reads it.
        QFile file(pwFile);
        if (!file.open(QIODevice::WriteOnly) || file.write(m_password.toUtf8()) < 0)
            throw failure(QStringLiteral("cannot write %1").arg(pwFile));
    }
    ::chmod(QFile::encodeName(pwFile).constData(), 0600);
    account.takeOwnership(pwFile);

    QProcess initdb;
    prepareChild(initdb, account);
    initdb.setWorkingDirectory(QStringLiteral("/"));
    initdb.setProcessChannelMode(QProcess::MergedChannels);
    // The -A option applies to socket and TCP connections alike, so even local logins need the
    // password.
    initdb.start(binDirectory() + QStringLiteral("/initdb"),
        { QStringLiteral("-D"), m_dataDirectory, QStringLiteral("--username=") + m_user,
            QStringLiteral("--pwfile=") + pwFile, QStringLiteral("--encoding=UTF8"), QStringLiteral("-A"),
            QStringLiteral("scram-sha-256"), QStringLiteral("--no-sync") });
    if (!initdb.waitForFinished(120000) || initdb.exitStatus() != QProcess::NormalExit || initdb.exitCode() != 0)
        throw failure(QStringLiteral("initdb failed: %1").arg(QString::fromUtf8(initdb.readAll())));
}

void PgCluster::start(int port)
{
    if (isRunning())
        return;
    // The held port survives stop(), so a later start(0) gets the same number again. An explicit
    // port is used as given and leaves the held one in place.
    if (port <= 0 && !m_ownPort)
        m_ownPort = std::make_unique<LoopbackPort>();
    m_port = port > 0 ? port : m_ownPort->number();
    const platform::ServerAccount account = platform::ServerAccount::current();
    m_server = std::make_unique<QProcess>();
    prepareChild(*m_server, account);
    m_server->setWorkingDirectory(QStringLiteral("/"));
    m_server->setProcessChannelMode(QProcess::MergedChannels);
    // The option -k puts the Unix socket into the data directory, whose path must therefore be
    // short enough for a socket address. With the log collector off, messages stay on the merged
    // output, where the errors below can quote them.
    m_server->start(binDirectory() + QStringLiteral("/postgres"),
        { QStringLiteral("-D"), m_dataDirectory, QStringLiteral("-p"), QString::number(m_port), QStringLiteral("-k"),
            m_dataDirectory, QStringLiteral("-c"), QStringLiteral("listen_addresses=127.0.0.1"), QStringLiteral("-c"),
            QStringLiteral("logging_collector=off"), QStringLiteral("-c"), QStringLiteral("fsync=off") });
    if (!m_server->waitForStarted(10000))
        throw failure(QStringLiteral("postgres did not start: %1").arg(m_server->errorString()));
    // The death signal follows the thread that started the server; the guard follows the program.
    m_guard
        = std::make_unique<ServerGuard>(m_dataDirectory + QStringLiteral("/postmaster.pid"), m_dataDirectory, SIGQUIT);

    // A started process does not yet accept logins, so readiness is measured by a real connection,
    // tried again after each 100 ms pause. If this ends in an exception, m_server stays set and
    // stop() still ends the process.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 60000) {
        if (m_server->state() != QProcess::Running)
            throw failure(QStringLiteral("postgres ended: %1").arg(QString::fromUtf8(m_server->readAll())));
        const QString name = QStringLiteral("pgcluster_probe_") + QUuid::createUuid().toString(QUuid::Id128);
        bool open = false;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
            db.setHostName(QStringLiteral("127.0.0.1"));
            db.setPort(m_port);
            db.setUserName(m_user);
            db.setPassword(m_password);
            db.setDatabaseName(QStringLiteral("postgres"));
            open = db.open();
            db.close();
        }
        // The handle must be gone before its connection is removed, which is why it lives in the
        // scope above.
        QSqlDatabase::removeDatabase(name);
        if (open)
            return;
        QThread::msleep(100);
    }
    throw failure(QStringLiteral("postgres did not answer within 60 s"));
}

void PgCluster::stop()
{
    for (const QString &name : std::as_const(m_connections)) {
        {
            // The false argument keeps the lookup from opening a closed connection.
            QSqlDatabase db = QSqlDatabase::database(name, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
    }
    m_connections.clear();
    // A server reached through attach() has no process here and is left running.
    if (!m_server)
        return;
    if (m_server->state() == QProcess::Running) {
        ::kill(static_cast<pid_t>(m_server->processId()), SIGINT); // fast shutdown
        if (!m_server->waitForFinished(30000)) {
            m_server->kill();
            m_server->waitForFinished();
        }
    }
    // The guard goes last, so the watch lasts until the child has ended. After a clean shutdown
    // the PID file is gone and the watcher finds nothing to signal.
    m_server.reset();
    m_guard.reset();
}

bool PgCluster::isRunning() const
{
    return m_server && m_server->state() == QProcess::Running;
}

bool PgCluster::waitForExit(int timeoutMs)
{
    // Without a process of its own, as after attach() alone, this returns true at once.
    return !m_server || m_server->state() == QProcess::NotRunning || m_server->waitForFinished(timeoutMs);
}

QSqlDatabase PgCluster::database(const QString &name)
{
    // The port is part of the key, so a change of port leads to a new connection: 5500 and
    // "postgres" give "pgcluster_5500_postgres".
    const QString connection = QStringLiteral("pgcluster_%1_%2").arg(m_port).arg(name);
    if (!m_connections.contains(connection)) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection);
        db.setHostName(QStringLiteral("127.0.0.1"));
        db.setPort(m_port);
        db.setUserName(m_user);
        db.setPassword(m_password);
        db.setDatabaseName(name);
        m_connections << connection;
    }
    // A connection closed in the meantime is opened again here. The returned handle shares the
    // kept connection, so it is of no use after stop().
    QSqlDatabase db = QSqlDatabase::database(connection);
    if (!db.isOpen() && !db.open())
        throw failure(QStringLiteral("cannot connect to %1: %2").arg(name, db.lastError().text()));
    return db;
}

void PgCluster::exec(const QString &sql, const QString &databaseName)
{
    QSqlQuery q(database(databaseName));
    if (!q.exec(sql))
        throw failure(QStringLiteral("%1\n%2").arg(sql, q.lastError().text()));
}

QList<QVariantList> PgCluster::query(const QString &sql, const QString &databaseName)
{
    QSqlQuery q(database(databaseName));
    if (!q.exec(sql))
        throw failure(QStringLiteral("%1\n%2").arg(sql, q.lastError().text()));
    // Values are copied out, so the result outlives the query; no rows give an empty list, and an
    // SQL NULL becomes a null QVariant.
    QList<QVariantList> rows;
    while (q.next()) {
        QVariantList row;
        for (int i = 0; i < q.record().count(); ++i)
            row << q.value(i);
        rows << row;
    }
    return rows;
}

} // namespace vek::test
