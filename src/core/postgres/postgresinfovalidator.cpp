/*
 * Checks the mapped fields of a decoded info file and throws at the first fault, which
 * PostgresInfoReader turns into its own exception and then into a failed read.
 */
#include "core/postgres/postgresinfovalidator.h"

#include "common/base/exception.h"
#include "core/postgres/postgresinfo.h"

#include <QStringList>

namespace vek::core {

namespace {

// Keys missing from this list are required: type, host, port, user and password.
const QStringList OptionalKeys = {
    QStringLiteral("dbname"),
    QStringLiteral("is_need_db_upgrade"),
    QStringLiteral("private_password"),
    QStringLiteral("instance_name"),
    QStringLiteral("upgrade_v2_status"),
    QStringLiteral("pin_code"),
    QStringLiteral("deployment_id"),
    QStringLiteral("core_version"),
    QStringLiteral("private_username"),
    QStringLiteral("retain_private_user"),
};

} // namespace

PostgresInfoValidator::PostgresInfoValidator(const QVariantMap &source, const QMap<QString, QString> &fieldKeys)
    : m_source(source)
    , m_fieldKeys(fieldKeys)
{
}

void PostgresInfoValidator::validate() const
{
    for (auto it = m_fieldKeys.cbegin(); it != m_fieldKeys.cend(); ++it) {
        const QString &key = it.value();
        // An absent key yields an invalid QVariant, whose text is empty, so it counts the same as
        // "". A port of 0 becomes "0" and passes; the range is checked in
        // PostgresService::writeConfigIn.
        const QString text = m_source.value(key).toString();
        if (text.isEmpty() && !OptionalKeys.contains(key))
            throw Exception(QStringLiteral("%1 is empty").arg(key));
        if (key == QLatin1String("type") && !DbLocationTypes.contains(text))
            throw Exception(QStringLiteral("%1 is invalid").arg(key));
    }
}

} // namespace vek::core
