/*
 * Keeps the latest status of the engines in one table and derives from it the preference pages,
 * page fields and file groups that others read. A status change replaces or removes rows under the
 * write lock, then rebuilds the derived data, then tells the listeners, so these find the new
 * state when called. Rows are keyed by the engine id with its version masked. Readers get copies
 * made under a lock and may keep them after the table has changed.
 */
#include "core/engine/corestatusmanager.h"

#include "common/base/sanitizerannotations.h"
#include "common/rest/rulefeature.h"
#include "core/engine/filetypecatalogue.h"
#include "core/engine/tablelocks.h"

#include <QHash>
#include <QReadLocker>
#include <QRegularExpression>
#include <QWriteLocker>

namespace vek::core {

namespace {

const QString StatusEventKey = QStringLiteral("set_engine_status");

// Ids are few and keep coming back with every status event; the cache is never pruned.
struct KeyCache
{
    QReadWriteLock lock;
    QHash<QString, QString> keys;
};

KeyCache &keyCache()
{
    static KeyCache cache;
    return cache;
}

} // namespace

const QVariantMap &UnavailableArchiveText()
{
    static const QVariantMap text { { QStringLiteral("type"), QStringLiteral("statictext") },
        { QStringLiteral("display_name"),
            QStringLiteral("No active Archive Compression engine which supports encryption found") },
        { QStringLiteral("id"), QStringLiteral("unavailabletext_archive") } };
    return text;
}

// Masks the version segment, so "ds_12_linux" and "ds_*_linux" both give "ds_#_linux" and an
// updated engine takes over the row of its predecessor. An id without such a segment is its own
// key.
QString engineStatusKey(const QString &engineId)
{
    KeyCache &cache = keyCache();
    {
        // This scope ends before the write lock is requested below; a QReadWriteLock cannot be
        // upgraded, and asking for it while still reading would block forever.
        QReadLocker locker(&cache.lock);
        const SanitizerLockScope ordering(&cache.lock);
        const auto it = cache.keys.constFind(engineId);
        if (it != cache.keys.constEnd())
            return it.value();
    }
    static const QRegularExpression segment(QStringLiteral("_(\\d+|\\*)_"));
    QString key = engineId;
    key.replace(segment, QStringLiteral("_#_"));
    QWriteLocker locker(&cache.lock);
    const SanitizerLockScope ordering(&cache.lock);
    // Two threads may both miss and arrive here with the same id; they computed the same key, so
    // the second insert changes nothing.
    cache.keys.insert(engineId, key);
    return key;
}

// Both field lists start with the text for a missing archive engine, so a reader has something to
// show before the first status arrives.
CoreStatusManager::CoreStatusManager()
    : m_archivePageFields { UnavailableArchiveText() }
    , m_compressionPageFields { UnavailableArchiveText() }
    , m_catalogues(std::make_unique<KeptCatalogues>())
{
}

CoreStatusManager::~CoreStatusManager() = default;

EnginePreferencePage CoreStatusManager::vulnerabilityPreferences() const
{
    return copyUnder(m_vulnerabilityLock, m_vulnerabilityPage);
}

EnginePreferencePage CoreStatusManager::dsPreferences() const
{
    return copyUnder(m_dsLock, m_dsPage);
}

EnginePreferencePage CoreStatusManager::dlpPreferences() const
{
    return copyUnder(m_dlpLock, m_dlpPage);
}

QVariantList CoreStatusManager::archivePageFields() const
{
    return copyUnder(m_archiveFieldsLock, m_archivePageFields);
}

QVariantList CoreStatusManager::compressionPageFields() const
{
    return copyUnder(m_compressionFieldsLock, m_compressionPageFields);
}

// An empty id means that the map holds all engines and replaces the table; otherwise only the
// entry under that id is taken. An id missing from the map still gets a row, an inactive one.
void CoreStatusManager::setEngineStatus(const QString &engineId, const QVariantMap &statuses)
{
    const QString key = engineStatusKey(engineId);
    QMap<QString, CoreEngineStatus> reloaded;
    if (engineId.isEmpty()) {
        for (auto it = statuses.constBegin(); it != statuses.constEnd(); ++it)
            reloaded.insert(engineStatusKey(it.key()), CoreEngineStatus::fromStatusMap(it.key(), it.value().toMap()));
    }
    // Parsing is done before the lock is taken, which keeps readers waiting only for the
    // assignment.
    const CoreEngineStatus record = CoreEngineStatus::fromStatusMap(engineId, statuses.value(engineId).toMap());
    {
        QWriteLocker locker(&m_statusLock);
        const SanitizerLockScope ordering(&m_statusLock);
        if (engineId.isEmpty())
            m_statuses = reloaded;
        else
            m_statuses.insert(key, record);
    }
    // The write lock must be released by now: the rebuild steps lock the table for reading, which
    // a thread holding it for writing cannot do.
    regenerate();
    notify();
}

void CoreStatusManager::removeEngineStatus(const QString &engineId)
{
    const QString key = engineStatusKey(engineId);
    {
        QWriteLocker locker(&m_statusLock);
        const SanitizerLockScope ordering(&m_statusLock);
        m_statuses.remove(key);
    }
    regenerate();
    notify();
}

bool CoreStatusManager::isEngineActive(const QString &engineId, const QString &version) const
{
    // Without a version to compare, the answer is true and the table is not consulted, even for an
    // unknown engine.
    if (version.isEmpty())
        return true;
    const QString key = engineStatusKey(engineId);
    QReadLocker locker(&m_statusLock);
    const SanitizerLockScope ordering(&m_statusLock);
    const auto it = m_statuses.constFind(key);
    // Since the key ignores the version, the row may belong to another release of the engine;
    // hence the comparison with the recorded version.
    return it != m_statuses.constEnd() && it->engine_version == version && it->active;
}

// Returns every match, in the order of the table's keys. HandleScanPrefThread relies on that to
// tell a single active engine from several.
QList<CoreEngineStatus> CoreStatusManager::getActiveEnginesByType(unsigned int type) const
{
    QList<CoreEngineStatus> engines;
    QReadLocker locker(&m_statusLock);
    const SanitizerLockScope ordering(&m_statusLock);
    for (const CoreEngineStatus &status : m_statuses) {
        if (status.active && status.engine_type == type)
            engines.append(status);
    }
    return engines;
}

QStringList CoreStatusManager::getEngineIds() const
{
    QStringList ids;
    QReadLocker locker(&m_statusLock);
    const SanitizerLockScope ordering(&m_statusLock);
    // Gives the real ids from the records; the table's own keys have the version masked.
    for (const CoreEngineStatus &status : m_statuses)
        ids.append(status.id);
    return ids;
}

QVariantMap CoreStatusManager::getEngineVersions() const
{
    QVariantMap versions;
    QReadLocker locker(&m_statusLock);
    const SanitizerLockScope ordering(&m_statusLock);
    for (const CoreEngineStatus &status : m_statuses) {
        versions.insert(status.id,
            QVariantMap { { QStringLiteral("engine_version"), status.engine_version },
                { QStringLiteral("database_version"), status.database_version } });
    }
    return versions;
}

void CoreStatusManager::setRuleFeature(rest::RuleFeature *ruleFeature)
{
    m_ruleFeature = ruleFeature;
}

void CoreStatusManager::registerEngineSources(Listener *listener)
{
    const QStringList keys = listener->keys();
    for (const QString &key : keys) {
        m_listeners.insert(key, listener);
        // Called once for each key at registration, so that a listener coming late can pick up the
        // current state without waiting for the next event.
        listener->onStatusChanged(key);
    }
}

QList<CoreEngineStatus> CoreStatusManager::statusRecords() const
{
    QReadLocker locker(&m_statusLock);
    const SanitizerLockScope ordering(&m_statusLock);
    return m_statuses.values();
}

void CoreStatusManager::publish(const QString &key, const QVariantList &value)
{
    // Without a rule feature the value is dropped; nothing is queued for one that is set later.
    if (m_ruleFeature)
        m_ruleFeature->setEngineConfigData(key, value);
}

// Each step reads the status table on its own and replaces its table whole; no lock spans two steps.
void CoreStatusManager::regenerate()
{
    // Handed through the steps that need catalogues, so they work on one shared set during a
    // rebuild; keep() comes last, after these steps have used it.
    ParsedCatalogues parsed(*m_catalogues);
    updateCompressionConfig(parsed);
    updateEncryptionSupportFields(parsed);
    updateVulnerabilityPreferences();
    updateDsPreferences(parsed);
    updateDlpPreferences(parsed);
    updateFileGroups(parsed);
    parsed.keep();
}

void CoreStatusManager::notify()
{
    // Only listeners registered under this key are called, from a list copied beforehand and with
    // no status lock held, so they may query the manager.
    const QList<Listener *> listeners = m_listeners.values(StatusEventKey);
    for (Listener *listener : listeners)
        listener->onStatusChanged(StatusEventKey);
}

} // namespace vek::core
