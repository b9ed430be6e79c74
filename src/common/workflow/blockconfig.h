#pragma once

#include <QMap>
#include <QString>
#include <QVariantMap>

namespace vek::workflow {

// One block of a parsed workflow definition: its type, where it goes next and its options.
struct BlockConfig
{
    QString type;
    QString defaultTarget; // empty: no default transition
    QString errorTarget; // empty: no error transition
    QMap<QString, QString> transitions; // expression text -> target block id
    QVariantMap options;
};

} // namespace vek::workflow
