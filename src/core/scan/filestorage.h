#pragma once

#include <QDir>
#include <QMap>
#include <QReadWriteLock>
#include <QString>
#include <QVariant>

namespace vek::core {

// A storage's directory on disk. Construction proves the directory absolute, present (created when
// missing) and writable, and throws vek::Exception otherwise; the map and the lock serve the storage's
// other operations.
class FileStorage
{
public:
    explicit FileStorage(const QString &path);

    const QDir &directory() const { return m_directory; }
    QMap<QString, QVariant> &entries() { return m_entries; }
    QReadWriteLock &lock() { return m_lock; }

private:
    QDir m_directory;
    QMap<QString, QVariant> m_entries;
    QReadWriteLock m_lock;
};

} // namespace vek::core
