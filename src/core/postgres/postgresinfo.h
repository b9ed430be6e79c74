#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace vek::core {

// Everything needed to reach the system's PostgreSQL server; stored encrypted in the info file.
// Field names are also the keys of the map form and of the file.
struct PostgresInfo
{
    QString host;
    qint32 port = -1;
    QString user;
    QString password;
    QString type = QStringLiteral("local");
    QString dbname;
    qint32 db_connection = 0;
    bool is_need_db_upgrade = false;
    bool upgrade_v2_status = true;
    QString instance_name;
    QString private_password;
    QString pin_code;
    QString deployment_id;
    QString core_version;
    QString private_username;
    bool retain_private_user = false;

    // The sixteen fields under their own names.
    QVariantMap toMap() const;
};

// Accepted values of PostgresInfo::type.
extern const QStringList DbLocationTypes;

// Lowest schema version the system runs on, by database schema name.
extern const QMap<QString, int> RequiredSchemaVersions;

} // namespace vek::core
