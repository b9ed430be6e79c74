#pragma once

#include <QList>
#include <QMultiMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <map>
#include <memory>

namespace vek {
class ServiceRegistry;
}
namespace vek::Extension {
class ExtensionManager;
}
namespace vek::audit {
class AuditLog;
}

namespace vek::rest {

class BaseConfig;

// The store of run-time settings: one JSON object per settings path. A write must pass the validator of
// its path; it is then stored, compared parameter by parameter (each change logged and audited) and
// handed to the listeners of the path, synchronously on the writer's thread.
//
// The store takes no lock: validators and listeners are registered at start-up before the store is
// shared; afterwards reads and writes may come from any thread.
class ConfigDb : public QObject
{
    Q_OBJECT

public:
    // Receives the stored value of each of its keys at registration and after every accepted write.
    // Header-only, so that listeners elsewhere (the audit log) need no link to the store.
    class Listener
    {
    public:
        virtual ~Listener() = default;
        // An empty map for an event-only key.
        virtual void onConfig(const QString &key, const QVariantMap &value) = 0;
        virtual QStringList keys() const = 0;
    };

    // Checks a value before it is written: the empty text when valid, otherwise the error text.
    // May throw vek::RestException, which reaches the writer.
    class Validator
    {
    public:
        virtual ~Validator() = default;
        virtual QString validate(const QVariantMap &value) = 0;
        // The key holds a boolean (the text "true" does not count).
        virtual bool isBool(const QVariantMap &map, const QString &key)
        {
            const auto it = map.constFind(key);
            return it != map.constEnd() && it->typeId() == QMetaType::Bool;
        }
    };

    // The services behind the store, created by the host; none is owned.
    struct Storage
    {
        BaseConfig *database = nullptr;
        ServiceRegistry *registry = nullptr;
        Extension::ExtensionManager *extensions = nullptr;

        // Initialises the settings database; no command can run before.
        void setExtensionManager(Extension::ExtensionManager *manager);
    };

    // Settings path -> name of the item list inside its value.
    static const QVariantMap &externalItemPaths();
    // Listener keys that are events, not settings paths.
    static const QSet<QString> &eventOnlyKeys();

    ConfigDb(Storage *storage, audit::AuditLog *auditLog, QObject *parent = nullptr);
    ~ConfigDb() override;

    Storage *storage() const { return m_storage; }
    audit::AuditLog *auditLog() const { return m_auditLog; }

    // Not owned; registered under every key and handed each current value before this returns.
    void addListener(Listener *listener);
    // Takes ownership; a validator registered earlier for the path is destroyed.
    void registerValidator(const QString &key, Validator *validator);

    // An empty map when nothing usable is stored.
    QVariantMap getConfiguration(const QString &key);
    // False when the value is refused (the error text then holds the validator's text, or stays as it
    // was when the path has no validator) or could not be stored ("Failed to store configuration").
    bool setConfiguration(const QString &key, const QVariantMap &value, const QString &user, QString *error);
    // Stores the default where nothing is stored.
    void addDefaultConfiguration(const QString &key, const QString &defaultJson);
    void writeAudit(
        const QString &type, const QString &action, const QString &user, const QList<QVariantList> &changes);

private:
    bool validate(const QString &key, const QVariantMap &value, QString *error);
    QList<QVariantList> changeRows(
        const QString &key, const QVariantMap &oldValue, const QVariantMap &newValue, const QString &user) const;

    Storage *m_storage;
    audit::AuditLog *m_auditLog;
    QMultiMap<QString, Listener *> m_listeners;
    std::map<QString, std::unique_ptr<Validator>> m_validators;
};

} // namespace vek::rest
