/*
 * Reads and writes settings as JSON text in the settings database, with a check before each write
 * by setConfiguration and with auditing and notification after it. That method validates, reads
 * the old value, stores the new one, audits the rows made by changeRows, then reads the setting
 * back and passes it to the listeners. Defaults take a shorter way through
 * addDefaultConfiguration: they are not validated, audited or announced. Features are set up
 * through the storage and found again by entity type through factories.
 */
#include "common/rest/configdb.h"

#include "common/audit/auditlog.h"
#include "common/base/commonfunctions.h"
#include "common/log/log.h"
#include "common/rest/baseconfig.h"
#include "common/rest/configfeature.h"
#include "common/rest/settingsecrets.h"

#include <QDebug>

namespace vek::rest {

namespace {

const char *const RestCategory = "common.rest.db";
const QString FirstStartPage = QStringLiteral("/admin/firststartpage");

QString debugText(const QVariantMap &value)
{
    QString text;
    // Secrets are masked before formatting, so that the dump of a refused value does not spell
    // them out.
    QDebug(&text).nospace() << maskSettingSecrets(value).toMap();
    return text.trimmed();
}

} // namespace

void ConfigDb::Storage::setExtensionManager(Extension::ExtensionManager *manager)
{
    database->init(manager);
    extensions = manager;
}

void ConfigDb::Storage::firstSetupFeature(int typeId, ConfigFeature *feature, ConfigDb *store)
{
    feature->firstSetup(extensions, database, store);
    // Without a registry the feature is still set up, but selectConfigFeature cannot find it.
    if (registry)
        registry->add(typeId, feature);
}

const QVariantMap &ConfigDb::externalItemPaths()
{
    static const QVariantMap paths { { QStringLiteral("/admin/config/external/scanners"),
                                         QStringLiteral("external_scanners") },
        { QStringLiteral("/admin/config/external/actions"), QStringLiteral("external_actions") } };
    return paths;
}

const QSet<QString> &ConfigDb::eventOnlyKeys()
{
    static const QSet<QString> keys { QStringLiteral("on_external_scanner_updated_in_cache") };
    return keys;
}

ConfigDb::ConfigDb(Storage *storage, audit::AuditLog *auditLog, QObject *parent)
    : QObject(parent)
    , m_storage(storage)
    , m_auditLog(auditLog)
{
}

ConfigDb::~ConfigDb() = default;

void ConfigDb::addListener(Listener *listener)
{
    const QStringList keys = listener->keys();
    for (const QString &key : keys) {
        m_listeners.insert(key, listener); // ahead of the earlier listeners of the key
        listener->onConfig(key, eventOnlyKeys().contains(key) ? QVariantMap() : getConfiguration(key));
    }
}

void ConfigDb::registerValidator(const QString &key, Validator *validator)
{
    std::unique_ptr<Validator> &slot = m_validators[key];
    // Resetting the slot to the pointer it already holds would destroy the validator and keep a
    // dangling pointer, so a repeated registration does nothing.
    if (slot.get() != validator)
        slot.reset(validator);
}

QVariantMap ConfigDb::getConfiguration(const QString &key)
{
    return jsonToVariantMap(m_storage->database->fetchParameter(key));
}

bool ConfigDb::validate(const QString &key, const QVariantMap &value, QString *error)
{
    const auto it = m_validators.find(key);
    // A path without a validator cannot be written through setConfiguration, as this result counts
    // as a refusal.
    if (it == m_validators.end())
        return false;
    const QString text = it->second->validate(value);
    if (error)
        *error = text;
    if (text.isEmpty())
        return true;
    VEK_LOG_DEBUG(1304, "common.db", "Error validating configuration", { "config", key }, { "key", text });
    return false;
}

bool ConfigDb::setConfiguration(const QString &key, const QVariantMap &value, const QString &user, QString *error)
{
    if (!validate(key, value, error)) {
        VEK_LOG_INFO(490, RestCategory, "Invalid configuration received", { "configKey", key });
        VEK_LOG_DUMP(491, RestCategory, "Received configuration", { "data", debugText(value) });
        return false;
    }

    // Has to be read before the update; afterwards the old value is gone and changeRows would find
    // no difference.
    const QVariantMap oldValue = getConfiguration(key);
    if (!m_storage->database->updateParameter(key, variantMapToJson(value))) {
        if (error)
            *error = QStringLiteral("Failed to store configuration");
        return false;
    }

    // Writes of the system itself carry no user and are not audited.
    if (!user.isEmpty())
        m_auditLog->write(
            QStringLiteral("settings"), QStringLiteral("update"), user, changeRows(key, oldValue, value, user));

    // Listeners get the value read back from the database, in the same form as at their
    // registration, not the caller's map.
    const QVariantMap stored = getConfiguration(key);
    // Entries of one key lie next to each other in the multimap, so the loop ends at the first
    // other key. The listener registered last is called first.
    for (auto it = m_listeners.constFind(key); it != m_listeners.constEnd() && it.key() == key; ++it)
        it.value()->onConfig(key, stored);
    return true;
}

QList<QVariantList> ConfigDb::changeRows(
    const QString &key, const QVariantMap &oldValue, const QVariantMap &newValue, const QString &user) const
{
    // An external item is one entry of the stored list: compare it with the entry of the same id.
    QVariantMap base = oldValue;
    const QString listName = externalItemPaths().value(key).toString();
    if (!listName.isEmpty()) {
        // Both ids are compared as text: 7 and "7" both become "7", and a missing id becomes "0".
        const QString id = QString::number(newValue.value(QStringLiteral("id")).toLongLong());
        const QVariantList items = oldValue.value(listName).toList();
        for (const QVariant &item : items) {
            // When no entry matches, base stays the outer map, so the parameters of a new item are
            // compared with absent values and show up as added.
            if (item.toMap().value(QStringLiteral("id")).toString() == id) {
                base = item.toMap();
                break;
            }
        }
    }

    QList<QVariantList> rows;
    // An empty new value stands for removal, so the old names are listed instead. From {a: 1, b:
    // 2} to {a: 1, b: 3} gives one row, for b; to an empty map it gives two.
    const QStringList names = newValue.isEmpty() ? base.keys() : newValue.keys();
    for (const QString &name : names) {
        const QVariant before = base.value(name);
        const QVariant after = newValue.value(name);
        if (before == after)
            continue;
        // Masking follows the comparison, so a changed secret still gets its row even where the
        // masked texts look alike.
        const QVariant shownBefore = maskSettingSecret(name, before);
        const QVariant shownAfter = maskSettingSecret(name, after);
        VEK_LOG_INFO(1120, "audit.config", "Value changed", { "key", key }, { "parameter", name },
            { "old", shownBefore.toString() }, { "new", shownAfter.toString() }, { "user", user });
        // Raising the lockout attempts from 3 to 5 gives the row "/admin/config/user
        // lockout_attempts", 3, 5.
        rows.append(QVariantList { QStringLiteral("%1 %2").arg(key, name), shownBefore, shownAfter });
    }
    return rows;
}

void ConfigDb::addDefaultConfiguration(const QString &key, const QString &defaultJson)
{
    bool readFailed = false;
    const QString stored = m_storage->database->fetchParameter(key, &readFailed);
    // A failed read says nothing about what is stored: a default must never replace a setting.
    if (readFailed)
        return;
    if (stored.isEmpty()) {
        m_storage->database->addParameter(key, defaultJson);
        return;
    }
    // Any other setting that is already stored is left as it is.
    if (key != FirstStartPage)
        return;
    QVariantMap page = jsonToVariantMap(stored);
    // A missing version counts as 0. A page {finished: true, version: 1} becomes {finished: false,
    // version: 2} with its other entries kept; a page at version 2 is not touched, so this happens
    // once.
    if (page.value(QStringLiteral("version")).toInt() < 2) {
        page.insert(QStringLiteral("finished"), false);
        page.insert(QStringLiteral("version"), 2);
        m_storage->database->addParameter(key, variantMapToJson(page));
    }
}

ConfigFeature *ConfigDb::selectConfigFeature(EntityType type)
{
    const auto it = m_featureFactories.constFind(type);
    // The factory runs at each call and may itself return null while the feature is not recorded.
    return it == m_featureFactories.constEnd() ? nullptr : (*it)();
}

void ConfigDb::firstSetup(const QList<FeatureEntry> &features)
{
    for (const FeatureEntry &entry : features)
        m_storage->firstSetupFeature(entry.typeId, entry.feature, this);
    // Written last: the features' set-up tells a fresh database by its absence.
    addDefaultConfiguration(QStringLiteral("_/first_setup"), QStringLiteral("{}"));
}

void ConfigDb::writeAudit(
    const QString &type, const QString &action, const QString &user, const QList<QVariantList> &changes)
{
    m_auditLog->write(type, action, user, changes);
}

} // namespace vek::rest
