/*
 * Prepares the quarantine directory and its salt, applies the retention setting and passes the
 * cloud-queue calls on to the database facade. initStorage has to run first, because the
 * directory, file storage and salt are empty until then. A settings change enters through onConfig
 * on the writer's thread, crosses to this object's thread as a queued signal and there starts or
 * stops the hourly reminder. Both the settings and the reminder need a running event loop on that
 * thread.
 */
#include "core/scan/quarantine.h"

#include "common/base/exception.h"
#include "common/base/sanitizerannotations.h"
#include "common/config/coreconfigloader.h"
#include "common/log/log.h"
#include "core/scan/filestorage.h"
#include "core/scan/quarantinedbprivate.h"
#include "core/scan/storagesetup.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUuid>

namespace vek::core {

namespace {
const char *const Category = "core.quarantine";

// Never returns, so callers need no else branch after it. The path goes to the log alone; the
// exception carries just the short text.
[[noreturn]] void saltFailure(quint64 id, const char *message, const QString &path, const QString &thrown)
{
    VEK_LOG_ERROR(id, Category, message, { "saltFilePath", path });
    throw Exception(thrown);
}
} // namespace

const QString Quarantine::SettingsPath = QStringLiteral("/admin/config/quarantine");
const QString Quarantine::SaltFileName = QStringLiteral("quarantine.db.sqlite.salt");

Quarantine::Quarantine(ServiceRegistry *registry, QuarantineDbPrivate *db, QObject *parent)
    : QObject(parent)
    , m_registry(registry)
    , m_db(db)
{
    // The timer is configured but not started; setCleanupRange_slot starts it once a usable range
    // arrives.
    m_reminder.setInterval(ReminderIntervalMs);
    connect(
        this, &Quarantine::modifyCleanupRange_signal, this, &Quarantine::setCleanupRange_slot, Qt::QueuedConnection);
    connect(&m_reminder, &QTimer::timeout, this, &Quarantine::remindCleanup_slot);
}

Quarantine::~Quarantine() = default;

void Quarantine::initStorage()
{
    const StorageLayout layout { QStringLiteral("global/quarantinepath"), QStringLiteral("/quarantine"),
        &CoreConfigLoader::quarantineDirectory };
    StorageSetup setup = setUpStorage(m_registry, m_db, layout);
    m_directory = setup.directory;
    m_fileStorage = setup.fileStorage;
    // Comes last because the salt path is built from m_directory.
    readOrCreateSalt();
}

// An existing file is never replaced: if it cannot be read, the start fails instead of going on
// with a different salt.
void Quarantine::readOrCreateSalt()
{
    const QString path = m_directory + QLatin1Char('/') + SaltFileName;
    if (QFileInfo::exists(path)) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            saltFailure(1177, "Error opening salt file", path, QStringLiteral("Could not open salt file"));
        // The bytes are taken as they are, so a line break added by an editor would become part of
        // the salt.
        m_salt = file.readAll();
        // readAll() returns an empty array for a failed read as well as for an empty file, so one
        // check covers both.
        if (m_salt.isEmpty())
            saltFailure(1178, "Error reading salt file", path, QStringLiteral("Could not read salt file"));
        return;
    }

    // The 16 bytes of the UUID become 32 hexadecimal characters.
    const QByteArray salt = QUuid::createUuid().toRfc4122().toHex();
    // Whole or not at all: a salt file left empty by a full disk would stop every later start.
    QSaveFile file(path);
    // Unbuffered, so that the write itself fails: commit() does not report a failed flush of its buffer.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        saltFailure(1179, "Error creating salt file", path, QStringLiteral("Could not create salt file"));
    // A short write counts as failure too. Without a commit the temporary file is discarded and no
    // salt file appears.
    if (file.write(salt) != salt.size() || !file.commit())
        saltFailure(1180, "Error writing salt file", path, QStringLiteral("Could not write salt file"));
    m_salt = salt;
}

void Quarantine::onConfig(const QString &key, const QVariantMap &value)
{
    if (key != SettingsPath)
        return;
    // A missing or non-numeric value converts to 0, which switches retention off.
    const qlonglong range = value.value(QStringLiteral("cleanuprange")).toLongLong();
    // Queued to the quarantine's thread through Qt's event queue, which ThreadSanitizer cannot see.
    const SanitizerCallerHop hop(this);
    emit modifyCleanupRange_signal(range);
}

QStringList Quarantine::keys() const
{
    return { SettingsPath };
}

void Quarantine::setCleanupRange_slot(qlonglong range)
{
    sanitizerAcquire(this);
    // Beyond the bound the retention in ms would wrap, possibly into a short one; such a range keeps every
    // record, as retention off does.
    const bool fits
        = range >= -QuarantineDbPrivate::MaxRetentionHours && range <= QuarantineDbPrivate::MaxRetentionHours;
    if (range == 0 || !fits) {
        m_reminder.stop();
        m_db->requestCleanup(-1);
        return;
    }
    // Starting a running timer begins its hour anew; the request below covers the time until the
    // next reminder.
    m_reminder.start();
    // The reminder interval also serves as the milliseconds in an hour: 24 hours become 86,400,000
    // ms. Changing the interval would change the retention with it.
    m_db->requestCleanup(range * ReminderIntervalMs);
}

void Quarantine::remindCleanup_slot()
{
    m_db->scheduleCleanup();
}

void Quarantine::setCloudEnabled(bool enabled)
{
    m_db->setCloudUploadEnabled(enabled);
}

void Quarantine::clearNotAnalyzedCache()
{
    m_db->clearUploadCache();
}

// Reads the queue in memory, whereas getNotAnalyzedFileIds below asks the database.
void Quarantine::getPendingFileIds(QStringList &ids) const
{
    m_db->pendingUploadIds(ids);
}

void Quarantine::getNotAnalyzedFileIds(QStringList &ids)
{
    m_db->getNotAnalyzedFileIds(ids);
}

bool Quarantine::getQuarantinedFileByFileId(const QString &fileId, QuarantinedFile *file, bool anyInstance)
{
    return m_db->getQuarantinedFileByFileId(fileId, file, anyInstance);
}

void Quarantine::importNotAnalyzedFiles(const QVariantMap &failures)
{
    m_db->mergeFailedUploads(failures);
}

void Quarantine::insertCloudRequest(const QString &fileId)
{
    m_db->markUploading(fileId);
}

void Quarantine::finishCloudRequest(const QString &fileId, const QString &state)
{
    m_db->finishUpload(fileId, state);
}

} // namespace vek::core
