#pragma once

#include <QByteArray>
#include <QException>
#include <QString>
#include <QStringList>

namespace vek {

// Root of the system's exceptions: a message and an integer code.
// Clones and re-raises travel as a plain vek::Exception.
class Exception : public QException
{
public:
    explicit Exception(const QString &message, int code = 0);
    Exception(const Exception &other);
    Exception &operator=(const Exception &other);
    ~Exception() override;

    const char *what() const noexcept override;
    void raise() const override;
    Exception *clone() const override;

    const QString &message() const { return m_message; }
    int code() const { return m_code; }

private:
    int m_code;
    QString m_message;
    QByteArray m_what; // keeps what() valid for the object's lifetime
};

// An error that becomes an HTTP error reply.
class RestException : public Exception
{
public:
    RestException(int statusCode, const QString &message);

    int statusCode() const { return m_statusCode; }
    const QString &replyMessage() const { return m_replyMessage; }

private:
    int m_statusCode;
    QString m_replyMessage;
};

class ConfigException : public Exception
{
public:
    explicit ConfigException(const QString &message);
};

class MissingKeyException : public ConfigException
{
public:
    explicit MissingKeyException(const QString &message);
};

class InvalidValueException : public ConfigException
{
public:
    explicit InvalidValueException(const QString &message);
};

// Carries the keys that no validator accepted.
class UnknownKeyException : public ConfigException
{
public:
    UnknownKeyException(const QString &message, const QStringList &keys);

    const QStringList &keys() const { return m_keys; }

private:
    QStringList m_keys;
};

} // namespace vek

// Ends the processing of the messages still queued for a dropped connection.
class SkipProcessingException : public vek::Exception
{
public:
    SkipProcessingException();
};
