#pragma once

#include <QString>

#include <ostream>

// Readable QString values in assertion failures (found by argument-dependent lookup).
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}
