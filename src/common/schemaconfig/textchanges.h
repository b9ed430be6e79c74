#pragma once

#include <QString>

namespace vek::schemaconfig {

// What the engine knows of how a document text it wrote differs from the one it wrote before: the
// lengths of their common start and end. The storage then need not compare the two whole texts again
// to find the span of the history row. The latest note only.
class TextChanges
{
public:
    static void note(const QString &before, const QString &after, qsizetype commonStart, qsizetype commonEnd);
    // True, with the lengths, when after was noted as following this very text.
    static bool find(const QString &before, const QString &after, qsizetype *commonStart, qsizetype *commonEnd);
};

} // namespace vek::schemaconfig
