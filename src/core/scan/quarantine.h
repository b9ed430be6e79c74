#pragma once

#include "common/rest/configdb.h"
#include "core/scan/quarantinedfile.h"

#include <QByteArray>
#include <QObject>
#include <QSharedPointer>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

namespace vek {
class ServiceRegistry;
}

namespace vek::core {

class FileStorage;
class QuarantineDbPrivate;

// The directory of quarantined files with its salt, records and retention (in hours, reminded hourly), and
// the queue of files to be analysed in the cloud, which it keeps through its facade.
class Quarantine : public QObject, public rest::ConfigDb::Listener
{
    Q_OBJECT

public:
    static const QString SettingsPath;
    static const QString SaltFileName;
    static constexpr int ReminderIntervalMs = 3600000;

    Quarantine(ServiceRegistry *registry, QuarantineDbPrivate *db, QObject *parent = nullptr);
    ~Quarantine() override;

    // Once at the core's start: the directory as the other storages settle it, then the salt file read or
    // made. Throws vek::Exception.
    void initStorage();

    QString directory() const { return m_directory; }
    QSharedPointer<FileStorage> fileStorage() const { return m_fileStorage; }
    QByteArray salt() const { return m_salt; }
    const QTimer &reminder() const { return m_reminder; }

    // "cleanuprange" in hours.
    void onConfig(const QString &key, const QVariantMap &value) override;
    QStringList keys() const override;

    // The cloud-upload queue; callable from any thread.
    void setCloudEnabled(bool enabled);
    void clearNotAnalyzedCache();
    void getPendingFileIds(QStringList &ids) const;
    void getNotAnalyzedFileIds(QStringList &ids);
    bool getQuarantinedFileByFileId(const QString &fileId, QuarantinedFile *file, bool anyInstance = false);
    // File id -> failed uploads so far.
    void importNotAnalyzedFiles(const QVariantMap &failures);
    void insertCloudRequest(const QString &fileId);
    void finishCloudRequest(const QString &fileId, const QString &state);

signals:
    void modifyCleanupRange_signal(qlonglong range);

public slots:
    // Hours; 0 switches retention off.
    void setCleanupRange_slot(qlonglong range);
    void remindCleanup_slot();

private:
    void readOrCreateSalt();

    ServiceRegistry *const m_registry; // not owned
    QuarantineDbPrivate *const m_db; // not owned
    QSharedPointer<FileStorage> m_fileStorage;
    QString m_directory;
    QByteArray m_salt;
    QTimer m_reminder { this };
};

} // namespace vek::core
