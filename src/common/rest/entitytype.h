#pragma once

#include <QMap>
#include <QString>

namespace vek::rest {

// The configuration entities of the server, numbered as they are stored and named in audit records.
enum EntityType : qint32 {
    USER = 1,
    ROLE = 2,
    ZONE = 3,
    RULE = 4,
    WORKFLOW = 5,
    DIRECTORY = 6,
    REPORT = 7,
    PRODUCT = 8,
};

// "USER" ... "PRODUCT" to 1 ... 8.
const QMap<QString, EntityType> &entityTypesByName();
// 0 ... 7 to "invalid", "user" ... "report"; PRODUCT has no name.
const QMap<int, QString> &entityTypeNames();

} // namespace vek::rest
