/*
 * Lets a failure to open a sink be copied and rethrown with its own type intact.
 */
#include "common/log/loggercantopenfile.h"

namespace Log {

LoggerCantOpenFile::LoggerCantOpenFile(const QString &message)
    : LoggerException(message)
{
}

void LoggerCantOpenFile::raise() const
{
    throw LoggerCantOpenFile(*this);
}

LoggerCantOpenFile *LoggerCantOpenFile::clone() const
{
    return new LoggerCantOpenFile(*this);
}

} // namespace Log
