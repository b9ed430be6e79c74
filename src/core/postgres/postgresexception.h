#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace vek::core {

// Failure of the PostgreSQL bootstrap's own checks; kept apart from the vek::Exception family.
class PostgresException : public std::exception
{
public:
    explicit PostgresException(const QString &message, qint32 code = 0)
        : m_code(code)
        , m_message(message)
        , m_what(message.toLocal8Bit())
    {
    }

    const char *what() const noexcept override { return m_what.constData(); }
    qint32 code() const { return m_code; }
    const QString &message() const { return m_message; }

private:
    qint32 m_code;
    QString m_message;
    QByteArray m_what;
};

} // namespace vek::core
