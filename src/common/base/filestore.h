#pragma once

#include "common/base/clock.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

class QFile;

namespace vek {

// Files the server has stored on disk, each dropped a fixed time after it was stored. The owner adds the
// files and calls cleanup_slot() periodically on the store's thread; other threads may add and look up.
class FileStore : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 LifetimeMs = 1800000;

    // The clock must outlive the store; null means the system clock.
    explicit FileStore(const Clock *clock = nullptr, QObject *parent = nullptr);
    ~FileStore() override;

    // Starts the lifetime of the file at filePath now; storing a path again restarts it.
    void add(const QString &filePath);
    bool contains(const QString &filePath) const;
    int count() const;

public slots:
    // Removes every file whose lifetime is over. A file that cannot be removed stays listed and is tried
    // again on the next pass.
    void cleanup_slot();

private:
    struct Entry;

    const Clock *m_clock;
    QList<Entry *> m_entries; // owned, in the order of storing
    QHash<QString, Entry *> m_entriesByName;
    mutable QMutex m_storeMutex;
};

} // namespace vek
