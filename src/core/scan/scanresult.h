#pragma once

#include <QList>
#include <QMetaType>
#include <QString>

namespace vek::core {

// One engine's outcome on one scan request. A plain value.
struct ScanResult
{
    quint64 result_id = 0; // assigned by the database
    quint64 request_id = 0;
    quint16 scan_result_i = 255;
    QString location = QStringLiteral("local");
    quint64 scan_time = 0;
    QString threat_found;
    QString eng_id;
    QString engine_name;
    QString engine_version;
    QString engine_parameters;
    QString database_version;
    quint64 def_time = 0;
    qint64 wait_time = 0;
};

} // namespace vek::core

Q_DECLARE_METATYPE(vek::core::ScanResult)
