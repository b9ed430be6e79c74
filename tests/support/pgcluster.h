#pragma once

#include <QProcess>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <memory>

namespace vek::test {

class LoopbackPort;
class ServerGuard;

// A real PostgreSQL 15 server for one test program: a cluster created with initdb in a folder of the
// test's, listening on 127.0.0.1 on a port of its own that it holds as long as it lives, run as a child that
// dies with the test. As root, the cluster belongs to the "postgres" account, since initdb and the server
// refuse to run as root.
class PgCluster
{
public:
    static QString binDirectory() { return QStringLiteral("/usr/lib/postgresql/15/bin"); }

    // dataDirectory must not exist yet or be empty; its parents are made traversable for the server.
    PgCluster(const QString &dataDirectory, const QString &user, const QString &password);
    ~PgCluster();

    PgCluster(const PgCluster &) = delete;
    PgCluster &operator=(const PgCluster &) = delete;

    // initdb with password authentication; throws std::runtime_error on failure.
    void init();
    // Starts the server on the port (0: the cluster's own held port) and waits until it answers.
    void start(int port = 0);
    void stop();
    bool isRunning() const;
    // Waits for a server that was told to end by someone else; true once it has.
    bool waitForExit(int timeoutMs);
    // Talks to a server of this cluster that someone else started on that port.
    void attach(int port) { m_port = port; }

    int port() const { return m_port; }
    QString dataDirectory() const { return m_dataDirectory; }
    QString user() const { return m_user; }
    QString password() const { return m_password; }

    // A connection to a database of the cluster, opened on first use and kept by name.
    QSqlDatabase database(const QString &name = QStringLiteral("postgres"));
    // Runs statements; throws std::runtime_error with the server's message on failure.
    void exec(const QString &sql, const QString &database = QStringLiteral("postgres"));
    // Rows of a query, each as a list of values.
    QList<QVariantList> query(const QString &sql, const QString &database = QStringLiteral("postgres"));

private:
    QString m_dataDirectory;
    QString m_user;
    QString m_password;
    int m_port = 0;
    std::unique_ptr<LoopbackPort> m_ownPort;
    std::unique_ptr<QProcess> m_server;
    std::unique_ptr<ServerGuard> m_guard;
    QStringList m_connections;
};

// Makes every parent of path traversable by other accounts, so the server account can reach it.
void makeTraversable(const QString &path);

} // namespace vek::test
