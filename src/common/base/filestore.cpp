/*
 * Tracks stored files by path and deletes them from disk once their lifetime has run out. A list
 * and a hash hold the same entries and change together under one mutex. Destroying the store frees
 * the entries but leaves the files on disk.
 */
#include "common/base/filestore.h"

#include <QFile>
#include <QFileInfo>

#include <memory>

namespace vek {

struct FileStore::Entry
{
    std::unique_ptr<QFile> file;
    qint64 storedAt = 0; // ms since the epoch
};

FileStore::FileStore(const Clock *clock, QObject *parent)
    : QObject(parent)
    , m_clock(clock ? clock : Clock::system())
{
}

FileStore::~FileStore()
{
    qDeleteAll(m_entries);
}

void FileStore::add(const QString &filePath)
{
    const qint64 now = m_clock->now().toMSecsSinceEpoch();
    QMutexLocker lock(&m_storeMutex);
    if (Entry *existing = m_entriesByName.value(filePath)) {
        // Moved to the end so that the list stays in order of storing.
        m_entries.removeOne(existing);
        existing->storedAt = now;
        m_entries.append(existing);
        return;
    }
    auto *entry = new Entry { std::make_unique<QFile>(filePath), now };
    m_entries.append(entry);
    m_entriesByName.insert(filePath, entry);
}

bool FileStore::contains(const QString &filePath) const
{
    QMutexLocker lock(&m_storeMutex);
    return m_entriesByName.contains(filePath);
}

int FileStore::count() const
{
    QMutexLocker lock(&m_storeMutex);
    return int(m_entries.size());
}

void FileStore::cleanup_slot()
{
    QMutexLocker lock(&m_storeMutex);
    const qint64 now = m_clock->now().toMSecsSinceEpoch();
    // The loop walks a copy because entries are removed from the member list on the way.
    const QList<Entry *> entries = m_entries;
    for (Entry *entry : entries) {
        // A file stored at 1000000 is kept at 2799999 and due at 2800000.
        if (now - entry->storedAt < LifetimeMs)
            continue;
        // Forgetting a file that is still on disk would leave it there for good.
        if (!entry->file->remove() && QFileInfo::exists(entry->file->fileName()))
            continue;
        // Also reached when the file had already disappeared from disk.
        m_entries.removeOne(entry);
        m_entriesByName.remove(entry->file->fileName());
        delete entry;
    }
}

} // namespace vek
