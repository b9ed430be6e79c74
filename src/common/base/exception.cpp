/*
 * Builds the exception hierarchy: the root constructor also stores the message as local 8-bit
 * bytes, which gives what() storage to point to. The derived constructors pass their message down
 * to it with code 0.
 */
#include "common/base/exception.h"

namespace vek {

Exception::Exception(const QString &message, int code)
    : m_code(code)
    , m_message(message)
    , m_what(message.toLocal8Bit())
{
}

Exception::Exception(const Exception &other) = default;
Exception &Exception::operator=(const Exception &other) = default;
Exception::~Exception() = default;

const char *Exception::what() const noexcept
{
    // The pointer is good only until this exception is assigned to or destroyed.
    return m_what.constData();
}

void Exception::raise() const
{
    // Copies the root part alone, so a RestException raised this way loses its status code.
    throw Exception(*this);
}

Exception *Exception::clone() const
{
    return new Exception(*this);
}

RestException::RestException(int statusCode, const QString &message)
    : Exception(message, 0)
    , m_statusCode(statusCode)
    , m_replyMessage(message)
{
}

ConfigException::ConfigException(const QString &message)
    : Exception(message, 0)
{
}

MissingKeyException::MissingKeyException(const QString &message)
    : ConfigException(message)
{
}

InvalidValueException::InvalidValueException(const QString &message)
    : ConfigException(message)
{
}

UnknownKeyException::UnknownKeyException(const QString &message, const QStringList &keys)
    : ConfigException(message)
    , m_keys(keys)
{
}

} // namespace vek

SkipProcessingException::SkipProcessingException()
    : vek::Exception(QString(), 0)
{
}
