#pragma once

#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QReadWriteLock>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <memory>

namespace vek::audit {
class AuditLog;
}

namespace vek::schemaconfig {

struct Config;
struct CrudList;
class SchemaConfigUpgrader;

// The schema configuration engine: holds the processed schema and the policy document, and checks
// items, pages and whole documents against it. Confined to its owner thread (the thread it lives on).
class SchemaConfig : public QObject
{
    Q_OBJECT

public:
    // Rewrites an item when it is handed out (read side) or stored (store side).
    class PreProcessor
    {
    public:
        virtual ~PreProcessor();
        virtual QVariantMap process(const QVariantMap &item) = 0;
    };

    // Computes selector data ({"values": [...], "labels": [...]}) for a key of the schema's "config".
    class SchemaConfigGenerator
    {
    public:
        virtual ~SchemaConfigGenerator();
        virtual QVariantMap generate() = 0;
    };

    // Throws vek::Exception when the schema or one of its field definitions is malformed.
    SchemaConfig(const QVariantMap &schema, const QVariantMap &defaultConfiguration, audit::AuditLog *auditLog);
    ~SchemaConfig() override;

    // The configuration in force; owner thread only.
    Config *config() const { return m_config.get(); }
    audit::AuditLog *auditLog() const { return m_auditLog; }

    // A new processed schema with an empty document, owned by the caller.
    Config *processSchema();
    // The schema for clients, with the generators' output in its "config" section. Any thread.
    QVariantMap schema(bool configOnly) const;

    // The checks every change passes (owner thread). errorMessage must not be null; invalid may be.
    bool validateItem(
        Config *target, const QString &type, const QVariantMap &item, QString *errorMessage, QVariantList *invalid);
    bool validatePage(Config *target, const QString &pageId, const QVariantMap &values, QString *errorMessage);
    bool validateConfiguration(Config *target, QString *errorMessage);

    virtual void setLastModified(QVariantMap &item);
    // SHA-256 over the content-disarm advanced settings that apply to the item.
    QString dsAdvancedSettingHash(const QString &type, const QVariantMap &item);

    // Export option bits.
    enum ExportOption { ActiveOnly = 2, PreProcessed = 4 };
    QVariantMap exportConfiguration(const Config *source, int options);

    // Registration; the engine owns what is registered. Call before the engine serves requests.
    void addPreProcessor(const QString &type, PreProcessor *preProcessor);
    void addStorePreProcessor(const QString &type, PreProcessor *preProcessor);
    void setGenerator(const QString &key, SchemaConfigGenerator *generator);
    void setUpgrader(SchemaConfigUpgrader *upgrader);
    // Read-side processing of one item; runs on the caller's thread.
    QVariantMap preProcessItem(const QString &type, const QVariantMap &item) const;
    // Store-side processing of every item of the configuration, in place (owner thread).
    void preProcessForStore(Config *config);
    // Pre-processes and exports the configuration and hands the text to the storage through
    // newConfiguration_signal; false when nothing stored it.
    bool saveConfiguration(Config *config, bool isBackupConfig);
    // Puts the default document's values in place of the invalid fields of a stored item; *unchanged
    // stays true when nothing was changed.
    void revertToDefaults(QVariantMap &item, const QString &type, const QVariantMap &defaults,
        const QVariantList &invalidFields, bool *unchanged);

    // Checks the document (upgrading an older one) and fills target with it. Throws vek::Exception.
    void loadValues(QVariantMap document, Config *target);
    // Any thread; the verdict is dropped.
    void loadNewConfigurationVariant(const QVariantMap &newConfiguration);
    // Waits on another thread than the owner's until the first load has succeeded (true), or has failed
    // with nothing in force (false, with the reason in *error when given).
    bool waitUntilLoaded(QString *error = nullptr) const;
    bool isLoaded() const { return m_loaded.load() == 1; }

    // The active item with this id after read-side processing; empty when there is none. Any thread.
    QVariantMap getItem(const QString &type, qulonglong id);
    // The item in force, or else the one of the default document (active or not). Owner thread.
    QVariantMap getItemOrDefault(const QString &type, quint64 id);

Q_SIGNALS:
    void getItem_signal(QString type, qulonglong id, QVariantMap *result = nullptr);
    // Connected by the host to the storage's save, which must have run when the emission returns.
    void newConfiguration_signal(QString config, bool *success, bool isBackupConfig);
    void upgradeConfiguration_signal(QVariantMap oldConfig, QVariantMap *newConfig, QString *errorMessage);
    bool loadNewConfigurationVariant_signal(QVariantMap newConfiguration);

public Q_SLOTS:
    // The default document given to the constructor, stored once loaded.
    void loadDefaultConfig_slot();
    // Stored JSON text; invalid stored items are repaired from the default document, and the document
    // is stored again when the load upgraded or repaired it.
    void loadNewConfiguration_slot(QString newConfiguration);
    bool loadNewConfigurationVariant_slot(QVariantMap newConfiguration);
    void getItem_slot(QString type, qulonglong id, QVariantMap *result = nullptr);
    // Upgrades and checks a document without loading it; *newConfig gets it exported, a refusal goes
    // to *errorMessage.
    void upgradeConfiguration_slot(QVariantMap oldConfig, QVariantMap *newConfig, QString *errorMessage);

private:
    Q_DISABLE_COPY(SchemaConfig)

    void parseSchema();
    void loadList(const QVariantMap &entry, CrudList *list, Config *target);
    QString dsAdvancedSettingHash(const QString &type, const QVariantMap &item, const Config *source) const;
    // The working copy becomes the configuration in force.
    void commit(const Config &working);
    void loadFailed(const QString &reason);

    QVariantMap m_defaultConfiguration;
    QVariantMap m_schemaDocument;
    std::unique_ptr<Config> m_config;
    qint32 m_configSerial = 0;
    mutable QReadWriteLock m_preProcessorsLock;
    QMap<QString, QList<PreProcessor *>> m_preProcessors;
    QReadWriteLock m_storePreProcessorsLock;
    QMap<QString, QList<PreProcessor *>> m_storePreProcessors;
    QReadWriteLock m_generatorsLock;
    QMap<QString, SchemaConfigGenerator *> m_generators;
    audit::AuditLog *m_auditLog;
    std::unique_ptr<SchemaConfigUpgrader> m_upgrader;
    std::atomic<int> m_loaded { 0 };
    std::atomic<int> m_revertCount { 0 };
    // Set when a load fails while nothing is in force, so that the start-up stops waiting.
    std::atomic<bool> m_loadFailed { false };
    mutable QMutex m_loadErrorMutex;
    QString m_loadError;
    QReadWriteLock m_ruleCacheLock;
    QVariantList m_ruleCache;
};

} // namespace vek::schemaconfig
