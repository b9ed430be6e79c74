/*
 * Takes a snapshot of host and process identity; an application name or version set later does not
 * reach an existing one.
 */
#include "common/log/logidentity.h"

#include <QCoreApplication>
#include <QSysInfo>

namespace Log {

LogIdentity LogIdentity::current()
{
    LogIdentity identity;
    identity.hostName = QSysInfo::machineHostName();
    identity.applicationName = QCoreApplication::applicationName();
    identity.applicationVersion = QCoreApplication::applicationVersion();
    identity.processId = QCoreApplication::applicationPid();
    return identity;
}

} // namespace Log
