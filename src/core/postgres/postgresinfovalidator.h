#pragma once

#include <QMap>
#include <QString>
#include <QVariantMap>

namespace vek::core {

// Checks a decoded info file: required keys present and a known location type.
class PostgresInfoValidator
{
public:
    // fieldKeys maps each record field to its key in source.
    PostgresInfoValidator(const QVariantMap &source, const QMap<QString, QString> &fieldKeys);

    // Throws vek::Exception on the first fault, fields taken in name order.
    void validate() const;

private:
    QVariantMap m_source;
    QMap<QString, QString> m_fieldKeys;
};

} // namespace vek::core
