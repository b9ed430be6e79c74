#include "core/postgres/postgresinforeader.h"

#include "common/base/exception.h"
#include "core/postgres/postgresexception.h"
#include "core/postgres/postgresinfovalidator.h"

namespace vek::core {

PostgresInfoReader::PostgresInfoReader(const QVariantMap &source)
    : m_source(source)
{
    // db_connection is left out: it always comes from the configuration.
    for (const char *field : { "type", "host", "port", "user", "password", "dbname", "is_need_db_upgrade",
             "upgrade_v2_status", "instance_name", "private_password", "pin_code", "deployment_id", "core_version",
             "private_username", "retain_private_user" }) {
        m_fieldKeys.insert(QLatin1String(field), QLatin1String(field));
    }
}

void PostgresInfoReader::validate() const
{
    try {
        PostgresInfoValidator(m_source, m_fieldKeys).validate();
    } catch (const Exception &e) {
        throw PostgresException(QStringLiteral("config file is invalid, %1").arg(e.message()), 0);
    }
}

QVariant PostgresInfoReader::value(const QString &field) const
{
    return m_source.value(m_fieldKeys.value(field));
}

QString PostgresInfoReader::text(const QString &field) const
{
    return value(field).toString();
}

bool PostgresInfoReader::read(QString *errorText)
{
    try {
        validate();
    } catch (const PostgresException &e) {
        if (e.code() != 0)
            throw;
        if (errorText)
            *errorText = e.message();
        return false;
    }

    PostgresInfo info;
    info.type = text(QStringLiteral("type"));
    info.host = text(QStringLiteral("host"));
    info.user = text(QStringLiteral("user"));
    info.password = text(QStringLiteral("password"));
    info.port = value(QStringLiteral("port")).toInt();

    info.dbname = text(QStringLiteral("dbname"));
    info.pin_code = text(QStringLiteral("pin_code"));
    // A missing flag reads as false, upgrade_v2_status included.
    info.is_need_db_upgrade = value(QStringLiteral("is_need_db_upgrade")).toBool();
    info.upgrade_v2_status = value(QStringLiteral("upgrade_v2_status")).toBool();

    info.instance_name = text(QStringLiteral("instance_name"));
    info.deployment_id = text(QStringLiteral("deployment_id"));
    info.core_version = text(QStringLiteral("core_version"));

    // An explicit private user name is taken only with its password. The password alone is kept too:
    // it is generated once for the default private user and must survive the next start.
    const QString privateUsername = text(QStringLiteral("private_username"));
    const QString privatePassword = text(QStringLiteral("private_password"));
    if (!privatePassword.isEmpty()) {
        info.private_password = privatePassword;
        info.private_username = privateUsername;
    }

    info.retain_private_user = value(QStringLiteral("retain_private_user")).toBool();
    m_info = info;
    return true;
}

} // namespace vek::core
