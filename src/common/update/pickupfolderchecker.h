#pragma once

#include <QString>
#include <QStringList>
#include <QThread>

namespace vek::update {

class UpdatePool;

// A one-shot thread that applies one package dropped into the pickup folder: its signed descriptor and the
// archive beside it go to the package pool, and the picked-up files are removed when asked to.
class PickupFolderChecker : public QThread
{
    Q_OBJECT

public:
    // The pool is not owned and outlives the thread.
    PickupFolderChecker(
        const QString &pickupFolder, UpdatePool *pool, bool removeUpdates, const QString &descriptorPath);

    // Names are taken relative to the pickup folder; links are removed, never followed.
    void removePickedUpFiles(const QStringList &files) const;

protected:
    void run() override;

private:
    const QString m_pickupFolder;
    UpdatePool *const m_pool;
    const bool m_removeUpdates;
    const QString m_descriptorPath;
};

} // namespace vek::update
