#pragma once

#include <QHash>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QReadWriteLock>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>

namespace vek::audit {
class AuditLog;
}

namespace vek::schemaconfig {

struct Config;
struct CrudList;
class DocumentRuleEvaluator;
class DocumentWriter;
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
    // Takes over the other engine's processed configuration and plug-ins; the other keeps none. The new
    // engine starts unloaded, on the constructing thread.
    SchemaConfig(SchemaConfig &&other);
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
    // A refusal always comes with a message.
    bool validateConfiguration(Config *target, QString *errorMessage);

    virtual void setLastModified(QVariantMap &item);
    // SHA-256 over the content-disarm advanced settings that apply to the item.
    QString dsAdvancedSettingHash(const QString &type, const QVariantMap &item);

    // Export option bits.
    enum ExportOption { ActiveOnly = 2, PreProcessed = 4 };
    QVariantMap exportConfiguration(const Config *source, int options);
    // The default document as clients see it, built on a configuration of its own in the calling
    // thread; the configuration in force is not touched. Throws vek::Exception.
    QVariantMap exportDefaultConfiguration();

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

    // Checks the document (upgrading an older one) and fills target with it; no repair. Throws
    // vek::Exception. Any thread, for a target of the caller's own.
    void loadValues(QVariantMap document, Config *target);
    // Any thread; the verdict is dropped.
    void loadNewConfigurationVariant(const QVariantMap &newConfiguration);
    // Waits on another thread than the owner's until the first load has succeeded (true), or has failed
    // with nothing in force (false, with the reason in *error when given).
    bool waitUntilLoaded(QString *error = nullptr) const;
    bool isLoaded() const { return m_loaded.load() == 1; }

    // The active item with this id after read-side processing; empty when there is none. Any thread.
    QVariantMap getItem(const QString &type, qulonglong id);
    // The active items after read-side processing, "rule" items from the rule cache. Any thread.
    QVariantList listItems(const QString &type, bool *ok = nullptr);
    // The item in force, or else the one of the default document (active or not). Owner thread.
    QVariantMap getItemOrDefault(const QString &type, quint64 id);
    // The same looked up in source, the configuration being validated. Any thread that owns source.
    QVariantMap getItemOrDefault(const Config *source, const QString &type, quint64 id) const;
    // Every "rule" item, active or not, of the workflow; *ok false without a "rule" type. Owner thread.
    void rulesOfWorkflow(quint64 workflowId, bool *ok, QVariantList *rules);
    // The audit record of an item change: one row per changed value of the item's own fields.
    void auditItemChange(const QString &type, quint64 id, QVariantMap values, const QString &name, const QString &user,
        const QVariantMap &previous, const QString &action);
    // Imports a whole document as one transaction; any thread. False with the reason in *errorMessage.
    bool importConfig(
        const QVariantMap &newConfiguration, const QString &user, QString *errorMessage, bool isBackupConfig);

    // Answers of the operations (errorMessage).
    static const QString NotFound; // "404"
    static const QString Immutable; // "IMMUTABLE"
    static const QString Same; // "SAME"
    static const QString Invalid; // "INVALID"
    static const QString StorageFailed; // "DB"

Q_SIGNALS:
    // Requests from other threads; each is connected to its slot with a blocking queued connection.
    void createItem_signal(
        QString type, QVariantMap item, QString user, quint64 *id, bool *result, QString *errorMessage);
    void listItems_signal(QString type, bool *ok = nullptr, QVariantList *result = nullptr);
    void getItem_signal(QString type, qulonglong id, QVariantMap *result = nullptr);
    void deleteItem_signal(QString type, qulonglong id, QString user, bool *result, QString *errorMessage);
    void modifyItem_signal(
        QString type, qulonglong id, QVariantMap modification, QString user, bool *result, QString *errorMessage);
    void reorderItem_signal(
        QString type, qulonglong what, int delta, QString user, bool *result, QString *errorMessage);
    void getPage_signal(QString id, QVariantMap *result = nullptr);
    void modifyPage_signal(QString id, QVariantMap values, QString user, bool *result, QString *errorMessage);
    // Connected by the host to the storage's save, which must have run when the emission returns.
    void newConfiguration_signal(QString config, bool *success, bool isBackupConfig);
    void exportConfig_signal(QVariantMap *result);
    void importConfig_signal(
        QVariantMap newConfiguration, QString user, bool *result, QString *errorMessage, bool isBackupConfig);
    void upgradeConfiguration_signal(QVariantMap oldConfig, QVariantMap *newConfig, QString *errorMessage);
    bool loadNewConfigurationVariant_signal(QVariantMap newConfiguration);

public Q_SLOTS:
    // The default document given to the constructor, stored once loaded.
    void loadDefaultConfig_slot();
    // Stored JSON text; invalid stored items are repaired from the default document, and the document
    // is stored again when the load upgraded or repaired it.
    void loadNewConfiguration_slot(QString newConfiguration);
    bool loadNewConfigurationVariant_slot(QVariantMap newConfiguration);
    // The slots below run on the owner thread and never throw: a failure is answered through result
    // and errorMessage (or leaves the result untouched where there is no message).
    void importConfig_slot(
        QVariantMap newConfiguration, QString user, bool *result, QString *errorMessage, bool isBackupConfig);
    void createItem_slot(
        QString type, QVariantMap item, QString user, quint64 *id, bool *result, QString *errorMessage);
    void listItems_slot(QString type, bool *ok = nullptr, QVariantList *result = nullptr);
    void getItem_slot(QString type, qulonglong id, QVariantMap *result = nullptr);
    void deleteItem_slot(QString type, qulonglong id, QString user, bool *result, QString *errorMessage);
    void modifyItem_slot(
        QString type, qulonglong id, QVariantMap modification, QString user, bool *result, QString *errorMessage);
    // Moves the item by delta places in the order; a target outside the order is refused ("INVALID").
    void reorderItem_slot(QString type, qulonglong what, int delta, QString user, bool *result, QString *errorMessage);
    void getPage_slot(QString id, QVariantMap *result = nullptr);
    void modifyPage_slot(QString id, QVariantMap values, QString user, bool *result, QString *errorMessage);
    void exportConfig_slot(QVariantMap *result);
    // Upgrades and checks a document without loading it; *newConfig gets it exported, a refusal goes
    // to *errorMessage.
    void upgradeConfiguration_slot(QVariantMap oldConfig, QVariantMap *newConfig, QString *errorMessage);

protected:
    bool event(QEvent *event) override;

private:
    Q_DISABLE_COPY(SchemaConfig)

    void parseSchema();
    void connectRequests();
    // Throws vek::Exception when the engine holds none (it was moved from).
    const Config &configInForce() const;
    void loadValues(QVariantMap document, Config *target, bool repair);
    void loadList(const QVariantMap &entry, CrudList *list, Config *target, bool repair, const QVariantMap &section);
    // The schema's "config" section with the generators' output: what every validation is given. A pass
    // over many items takes it once.
    QVariantMap schemaSection() const;
    bool validateItem(Config *target, const QString &type, const QVariantMap &item, QString *errorMessage,
        QVariantList *invalid, const QVariantMap &section);
    bool validatePage(Config *target, const QString &pageId, const QVariantMap &values, QString *errorMessage,
        const QVariantMap &section);
    bool loadIntoForce(const QVariantMap &document, bool repair);
    // The item in force that a change may touch; false with "404" or "IMMUTABLE" in errorMessage otherwise.
    bool changeableItem(const QString &type, quint64 id, QVariantMap *item, QString *errorMessage);
    // Stores the configuration just loaded; a failure is logged under msgid and the load stays in force.
    void storeLoaded(quint64 msgid, const char *message);
    // ofWorkflow, when given, keeps the hashes of rules without settings of their own by workflow id, for
    // a pass over one configuration.
    QString dsAdvancedSettingHash(const QString &type, const QVariantMap &item, const Config *source,
        QHash<quint64, QString> *ofWorkflow = nullptr) const;
    QVariantMap findActiveItem(const Config *source, const QString &type, quint64 id) const;
    // The item of the default document after read-side processing, active or not.
    QVariantMap defaultItem(const QString &type, quint64 id) const;
    void rulesOfWorkflow(const Config *source, quint64 workflowId, bool *ok, QVariantList *rules) const;
    // The listing of listItems without the rule cache (owner thread).
    QVariantList listProcessed(const QString &type, bool *ok);
    // Validates and stores a changed working copy, then puts it in force (moved from); derive then runs
    // on the configuration in force, for values that are not stored. False with errorMessage set on a refusal.
    bool storeAndCommit(Config &working, QString *errorMessage, const std::function<void(Config &)> &derive = {});
    // The working copy becomes the configuration in force.
    void commit(const Config &working);
    void commit(Config &&working);
    void clearRuleCache();
    void refreshHashes();
    void auditImport(const Config &backup, const QString &user);
    void importBackup(const QVariantMap &document, const QString &user, bool *result, QString *errorMessage);
    void importNormal(const QVariantMap &document, const QString &user, bool *result, QString *errorMessage);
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
    // Repairs of the load of stored text in progress (owner thread).
    std::atomic<int> m_revertCount { 0 };
    // Set when a load fails while nothing is in force, so that the start-up stops waiting.
    std::atomic<bool> m_loadFailed { false };
    mutable QMutex m_loadErrorMutex;
    QString m_loadError;
    QReadWriteLock m_ruleCacheLock;
    QVariantList m_ruleCache;
    const std::unique_ptr<DocumentWriter> m_writer; // texts of the documents written
    std::unique_ptr<DocumentRuleEvaluator> m_ruleEvaluator; // the owner thread's, made on first use
    // Counts the emptyings of the rule cache, so that a listing read before a change never fills it.
    quint64 m_ruleCacheGeneration = 0;
};

} // namespace vek::schemaconfig
