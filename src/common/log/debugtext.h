#pragma once

#include <QDebug>
#include <QString>

namespace Log {

// A value as Qt's debug stream writes it, the form of log fields that hold Qt values.
template <class T> QString debugText(const T &value)
{
    QString text;
    QDebug(&text) << value;
    return text.trimmed();
}

} // namespace Log
