#pragma once

#include "core/postgres/postgresinfo.h"

#include <QMap>
#include <QString>
#include <QVariantMap>

namespace vek::core {

// Fills a PostgresInfo from the decoded info file after validating it.
class PostgresInfoReader
{
public:
    explicit PostgresInfoReader(const QVariantMap &source);

    // True with the record filled; false with the reason in errorText and the record left at its defaults.
    bool read(QString *errorText);
    // Throws PostgresException (code 0) when the source is not a usable record.
    void validate() const;

    const PostgresInfo &info() const { return m_info; }

private:
    QString text(const QString &field) const;
    QVariant value(const QString &field) const;

    QVariantMap m_source;
    PostgresInfo m_info;
    QMap<QString, QString> m_fieldKeys;
};

} // namespace vek::core
