#pragma once

#include <QByteArray>
#include <QException>
#include <QString>

namespace Log {

// The exception of the logging library: bad level words, bad overrides, sinks that cannot be opened.
class LoggerException : public QException
{
public:
    explicit LoggerException(const QString &message);
    LoggerException(const LoggerException &other);
    LoggerException &operator=(const LoggerException &other);
    ~LoggerException() override;

    const char *what() const noexcept override;
    void raise() const override;
    LoggerException *clone() const override;

    const QString &message() const { return m_message; }

private:
    QString m_message;
    QByteArray m_what; // keeps what() valid for the object's lifetime
};

} // namespace Log
