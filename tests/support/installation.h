#pragma once

#include "core/postgres/postgresinfo.h"

#include <QSettings>
#include <QString>

#include <memory>
#include <utility>
#include <vector>

namespace vek::test {

// A server installation in a folder of the test's: a working directory holding the configuration
// file, a library directory whose "postgres" links to the machine's PostgreSQL 15, a data directory
// with its logs folder, a private runtime directory, and the encrypted connection-info file.
class Installation
{
public:
    // root must exist; its parents are made traversable for the database server's account.
    explicit Installation(const QString &root);

    QString root() const { return m_root; }
    QString workDirectory() const { return m_root + QStringLiteral("/work"); }
    QString libraryDirectory() const { return m_root + QStringLiteral("/lib"); }
    QString dataDirectory() const { return m_root + QStringLiteral("/data"); }
    QString logsDirectory() const { return dataDirectory() + QStringLiteral("/logs"); }
    QString runtimeDirectory() const { return m_root + QStringLiteral("/run"); }
    QString pgDataDirectory() const { return dataDirectory() + QStringLiteral("/pg_data"); }
    QString configPath() const;

    // The configuration file in the working directory: the required keys, the directories above,
    // then extra entries ("group/key", value).
    void writeConfig(const std::vector<std::pair<QString, QString>> &extra = {}) const;
    std::unique_ptr<QSettings> openConfig() const;

    void linkPostgres() const;
    void writeInfo(const core::PostgresInfo &info) const;
    // Any map as the encrypted file holds it, for entries the record has no field for.
    void writeInfoMap(const QVariantMap &map) const;
    core::PostgresInfo readInfo() const;
    // The decoded file, also when it does not hold a valid record.
    QVariantMap readInfoMap() const;
    QString infoPath() const { return libraryDirectory() + QStringLiteral("/tarvex_postgres.dat"); }
    QString keyPath() const { return libraryDirectory() + QStringLiteral("/tarvex_postgres.cat"); }

    // The cluster moved to another disk, as an administrator moves one: the data folder renamed to movedTo, whose
    // parent must exist. Returns the links that may then stand at the data folder's path, each named: absolute,
    // relative, and a link to a relative link (that one in "mounts" beside movedTo's parent); none on failure.
    struct DataFolderLink
    {
        const char *name;
        QString target;
    };
    std::vector<DataFolderLink> moveDataFolder(const QString &movedTo) const;
    // Puts a link to the target at the data folder's path, in place of what lies there.
    bool linkDataFolder(const QString &target) const;

private:
    QString m_root;
};

} // namespace vek::test
