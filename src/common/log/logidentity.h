#pragma once

#include <QString>
#include <QtGlobal>

namespace Log {

// Who writes the log: read once when a formatter is made, never per line.
struct LogIdentity
{
    QString hostName;
    QString applicationName;
    QString applicationVersion;
    qint64 processId = 0;

    // The local host name as the operating system reports it, and the running application.
    static LogIdentity current();
};

} // namespace Log
