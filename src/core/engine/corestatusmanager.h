#pragma once

#include "core/engine/coreenginestatus.h"
#include "core/engine/enginepreferencepage.h"

#include <QList>
#include <QMap>
#include <QMultiMap>
#include <QObject>
#include <QReadWriteLock>
#include <QStringList>
#include <QVariantList>

#include <atomic>
#include <memory>

namespace vek::rest {
class RuleFeature;
}

namespace vek::core {

// The key an engine's record is kept under: every "_<number>_" or "_*_" segment becomes "_#_", so
// builds of one engine that differ only there share a record.
QString engineStatusKey(const QString &engineId);

// The static-text field offered instead of password-retention choices while no active engine
// supports encryption.
const QVariantMap &UnavailableArchiveText();

// The order of published file groups: by name, with the groups named "Other…" last.
bool fileGroupLess(const QString &leftName, const QString &rightName);

class CoreStatusManagerTestAccess;
class ParsedCatalogues;
struct KeptCatalogues;

// The engines' live status and the option data derived from it, read by the workflow pre-processors
// and the core's checks from several threads. Each table has its own lock; getters return copies.
class CoreStatusManager : public QObject
{
    Q_OBJECT

public:
    // Told after every status change; also once per key when it registers.
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void onStatusChanged(const QString &key) = 0;
        virtual QStringList keys() = 0;
    };

    CoreStatusManager();
    ~CoreStatusManager() override;

    // `statuses` maps engine ids to status maps; an empty `engineId` reloads the whole table from it.
    void setEngineStatus(const QString &engineId, const QVariantMap &statuses);
    void removeEngineStatus(const QString &engineId);
    bool isEngineActive(const QString &engineId, const QString &version) const;
    QList<CoreEngineStatus> getActiveEnginesByType(unsigned int type) const;
    QStringList getEngineIds() const;
    QVariantMap getEngineVersions() const;

    // The scan queue's length as the hosting server last set it.
    int currentQueueSize() const { return m_currentQueueSize.load(std::memory_order_relaxed); }
    void setCurrentQueueSize(int size) { m_currentQueueSize.store(size, std::memory_order_relaxed); }

    // Start-up only, before any status change.
    void setRuleFeature(rest::RuleFeature *ruleFeature); // not owned
    void registerEngineSources(Listener *listener); // not owned

    // Type id -> target type ids, from the parsed features of a compression engine.
    static QVariantMap compressionConversionMap(const QVariantMap &features);

    static bool validateEnginePreferences(
        const QString &schemaJson, const QString &defaultsJson, const QString &productId, const QString &productName);

    EnginePreferencePage vulnerabilityPreferences() const;
    EnginePreferencePage dsPreferences() const;
    EnginePreferencePage dlpPreferences() const;
    // Password-retention choices of the document group and of the archive group.
    QVariantList archivePageFields() const;
    QVariantList compressionPageFields() const;

private:
    Q_DISABLE_COPY(CoreStatusManager)
    // The tables are filled by the regeneration pass of status changes; tests fill them directly.
    friend class CoreStatusManagerTestAccess;

    void regenerate();
    QList<CoreEngineStatus> statusRecords() const;
    void publish(const QString &key, const QVariantList &value);
    void updateCompressionConfig(ParsedCatalogues &parsed);
    void updateEncryptionSupportFields(ParsedCatalogues &parsed);
    void updateVulnerabilityPreferences();
    void updateDsPreferences(ParsedCatalogues &parsed);
    void updateDlpPreferences(ParsedCatalogues &parsed);
    void withdrawDlpPage();
    void updateFileGroups(ParsedCatalogues &parsed);
    void notify();

    mutable QReadWriteLock m_statusLock;
    QMap<QString, CoreEngineStatus> m_statuses; // by status key
    rest::RuleFeature *m_ruleFeature = nullptr;
    QMultiMap<QString, Listener *> m_listeners;
    std::atomic<int> m_currentQueueSize { 0 };

    mutable QReadWriteLock m_vulnerabilityLock;
    EnginePreferencePage m_vulnerabilityPage;
    mutable QReadWriteLock m_dsLock;
    EnginePreferencePage m_dsPage;
    mutable QReadWriteLock m_dlpLock;
    EnginePreferencePage m_dlpPage;
    mutable QReadWriteLock m_archiveFieldsLock;
    QVariantList m_archivePageFields;
    mutable QReadWriteLock m_compressionFieldsLock;
    QVariantList m_compressionPageFields;
    const std::unique_ptr<KeptCatalogues> m_catalogues;
};

} // namespace vek::core
