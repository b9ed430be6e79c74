/*
 * Keeps one process-wide record, guarded by a mutex, of the last two texts noted and the lengths
 * of their common start and end; a lookup answers only for that pair.
 */
#include "common/schemaconfig/textchanges.h"

#include <QMutex>
#include <QMutexLocker>

#include <utility>

namespace vek::schemaconfig {

namespace {

struct Note
{
    // Held, so that texts sharing their data are these very texts.
    QString before;
    QString after;
    qsizetype commonStart = 0;
    qsizetype commonEnd = 0;
};

QMutex &mutex()
{
    static QMutex instance;
    return instance;
}

Note &latest()
{
    static Note instance;
    return instance;
}

} // namespace

void TextChanges::note(const QString &before, const QString &after, qsizetype commonStart, qsizetype commonEnd)
{
    Note replaced; // let go after the lock
    QMutexLocker locker(&mutex());
    replaced = std::exchange(latest(), Note { before, after, commonStart, commonEnd });
}

bool TextChanges::find(const QString &before, const QString &after, qsizetype *commonStart, qsizetype *commonEnd)
{
    QMutexLocker locker(&mutex());
    const Note &note = latest();
    // Compares by shared data, not by characters, so the check costs the same for texts of any
    // length; an equal text in a buffer of its own is a miss and leaves the outputs untouched.
    if (before.isEmpty() || after.isEmpty() || !note.before.isSharedWith(before) || !note.after.isSharedWith(after)
        || note.before.size() != before.size() || note.after.size() != after.size())
        return false;
    *commonStart = note.commonStart;
    *commonEnd = note.commonEnd;
    return true;
}

} // namespace vek::schemaconfig
