#pragma once

#include <QList>
#include <QString>

#include <ostream>

// Readable QString values in assertion failures (found by argument-dependent lookup).
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

// A list of texts as one readable line rather than character by character.
inline void PrintTo(const QList<QString> &texts, std::ostream *os)
{
    *os << '{';
    for (qsizetype i = 0; i < texts.size(); ++i)
        *os << (i ? ", " : "") << '"' << texts.at(i).toStdString() << '"';
    *os << '}';
}
