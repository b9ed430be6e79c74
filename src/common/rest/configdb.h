#pragma once

#include "common/base/serviceregistry.h"
#include "common/rest/entitytype.h"

#include <QList>
#include <QMap>
#include <QMultiMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <map>
#include <memory>

namespace vek::Extension {
class ExtensionManager;
}
namespace vek::audit {
class AuditLog;
}

namespace vek::rest {

class BaseConfig;
class CertManager;
class ConfigFeature;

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
        // Runs the feature's first set-up, then records it under the type id (replacing an earlier entry).
        // What the set-up throws passes, and the feature is then not recorded.
        void firstSetupFeature(int typeId, ConfigFeature *feature, ConfigDb *store);
    };

    // Finds the feature of an entity type; null when there is none.
    using FeatureFactory = std::function<ConfigFeature *()>;

    // Settings path -> name of the item list inside its value.
    static const QVariantMap &externalItemPaths();
    // Listener keys that are events, not settings paths.
    static const QSet<QString> &eventOnlyKeys();

    ConfigDb(Storage *storage, audit::AuditLog *auditLog, QObject *parent = nullptr);
    ~ConfigDb() override;

    Storage *storage() const { return m_storage; }
    audit::AuditLog *auditLog() const { return m_auditLog; }
    // Not owned; set by the host before the common registration.
    void setCertManager(CertManager *certManager) { m_certManager = certManager; }
    CertManager *certManager() const { return m_certManager; }

    // The first registration on a store: the settings database is initialised, the validators and defaults
    // of the paths every server has are registered, and each entity type is tied to the class of its feature.
    void registerCommonKeys(Extension::ExtensionManager *extensions);
    // The type's feature is then the F recorded in the storage's service table, looked up at every call so
    // that a feature recorded later is found; replaces an earlier factory of the type.
    template <class F> void registerFeatureTypeToEntityType(EntityType type)
    {
        m_featureFactories.insert(type,
            [this]() -> ConfigFeature * { return m_storage->registry ? m_storage->registry->get<F>() : nullptr; });
    }
    // Null when the type has no factory or its feature is not recorded (yet).
    ConfigFeature *selectConfigFeature(EntityType type);
    // A feature handed to the first set-up, with the key it is recorded under: the meta-type id of its
    // pointer type, which the factories look up.
    struct FeatureEntry
    {
        int typeId = 0;
        ConfigFeature *feature = nullptr;
    };
    template <class F> static FeatureEntry featureEntry(F *feature)
    {
        return { QMetaType::fromType<F *>().id(), feature };
    }
    // Sets up the features in the order given, as a feature's set-up may need what an earlier one made, and
    // records each; then marks the first set-up done ("_/first_setup"). A set-up that throws stops the run
    // before the mark.
    void firstSetup(const QList<FeatureEntry> &features);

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
    CertManager *m_certManager = nullptr;
    QMap<EntityType, FeatureFactory> m_featureFactories;
    QMultiMap<QString, Listener *> m_listeners;
    std::map<QString, std::unique_ptr<Validator>> m_validators;
};

} // namespace vek::rest
