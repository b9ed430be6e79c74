/*
 * Carries an error text as a QString and as UTF-8 bytes, encoded once at construction.
 */
#include "common/log/loggerexception.h"

namespace Log {

LoggerException::LoggerException(const QString &message)
    : m_message(message)
    , m_what(message.toUtf8())
{
}

LoggerException::LoggerException(const LoggerException &other) = default;
LoggerException &LoggerException::operator=(const LoggerException &other) = default;
LoggerException::~LoggerException() = default;

const char *LoggerException::what() const noexcept
{
    return m_what.constData();
}

void LoggerException::raise() const
{
    // Throws a copy of this static type, so a subclass must override raise() and clone() or be
    // sliced.
    throw LoggerException(*this);
}

LoggerException *LoggerException::clone() const
{
    return new LoggerException(*this);
}

} // namespace Log
