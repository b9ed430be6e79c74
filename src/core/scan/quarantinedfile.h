#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace vek::core {

// A quarantined file as the quarantine database returns it. The members are named after the row columns
// they come from where their meaning belongs to the quarantine's other operations.
struct QuarantinedFile
{
    QString fileId;
    QString column1;
    QString column2;
    QString column3;
    QString column4;
    bool flag = false; // column 5
    qint64 number = 0; // column 7
    QString sha256; // column 6
    QString column8;
    quint16 column10 = 0xFFFF;
    quint16 column9 = 0;
    QStringList list;
    QStringList cloudRequestIds;
    QString column12;
    quint16 column13 = 0;
    bool hasSha256Id = false;
};

} // namespace vek::core
