#pragma once

#include <QList>
#include <QMap>
#include <QObject>
#include <QReadWriteLock>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <memory>

namespace vek::audit {
class AuditLog;
}

namespace vek::schemaconfig {

struct Config;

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
    void setGenerator(const QString &key, SchemaConfigGenerator *generator);
    // Read-side processing of one item; runs on the caller's thread.
    QVariantMap preProcessItem(const QString &type, const QVariantMap &item) const;

    // The active item with this id after read-side processing; empty when there is none. Any thread.
    QVariantMap getItem(const QString &type, qulonglong id);
    // The item in force, or else the one of the default document (active or not). Owner thread.
    QVariantMap getItemOrDefault(const QString &type, quint64 id);

Q_SIGNALS:
    void getItem_signal(QString type, qulonglong id, QVariantMap *result = nullptr);

public Q_SLOTS:
    void getItem_slot(QString type, qulonglong id, QVariantMap *result = nullptr);

private:
    Q_DISABLE_COPY(SchemaConfig)

    void parseSchema();

    QVariantMap m_defaultConfiguration;
    QVariantMap m_schemaDocument;
    std::unique_ptr<Config> m_config;
    qint32 m_configSerial = 0;
    mutable QReadWriteLock m_preProcessorsLock;
    QMap<QString, QList<PreProcessor *>> m_preProcessors;
    QReadWriteLock m_generatorsLock;
    QMap<QString, SchemaConfigGenerator *> m_generators;
    audit::AuditLog *m_auditLog;
};

} // namespace vek::schemaconfig
