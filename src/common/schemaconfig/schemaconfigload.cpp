// Loading of documents by the schema configuration engine: stored text, the default document and
// documents handed over by other threads, with upgrade and repair.
#include "common/schemaconfig/schemaconfig.h"

#include "common/base/exception.h"
#include "common/base/sanitizerannotations.h"
#include "common/log/log.h"
#include "common/schemaconfig/config.h"
#include "common/schemaconfig/enginecommon.h"
#include "common/schemaconfig/guardedcall.h"
#include "common/schemaconfig/schemaconfigupgrader.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QMutexLocker>
#include <QSet>
#include <QThread>
#include <QWriteLocker>

#include <algorithm>
#include <utility>

namespace vek::schemaconfig {

namespace {

// A JSON string literal of the text.
QString jsonString(const QString &text)
{
    // QJsonDocument only serialises arrays and objects, so the text goes in as a one-element array
    // and the two brackets are cut off: a"b becomes ["a\"b"] and then "a\"b", quotes included.
    const QByteArray array = QJsonDocument(QJsonArray { text }).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

// The refusal of an active stored item: the inside of a JSON object with "err" and "err_details".
Exception itemError(const QString &type, const QString &error, const QString &name)
{
    // The error text goes in unquoted, so it has to be JSON members already; only the name is
    // escaped here. An item named A gives "err_details": {<error>, "name": "A"}.
    QString details = QStringLiteral("{") + error;
    if (!name.isEmpty())
        details += QStringLiteral(", %1").arg(QStringLiteral("\"name\": ") + jsonString(name));
    details += QLatin1Char('}');
    return Exception(QStringLiteral("%1, %2").arg(QStringLiteral("\"err\": \"Invalid item for type: %1\"").arg(type),
        QStringLiteral("\"err_details\": ") + details));
}

} // namespace

// The form without repair: an invalid active item makes the whole load fail.
void SchemaConfig::loadValues(QVariantMap document, Config *target)
{
    loadValues(std::move(document), target, false);
}

// Fills target step by step and throws on the first refusal, leaving it half loaded, so callers
// pass a working copy and commit it only on success. Lists and pages that the document does not
// mention keep what target already held.
void SchemaConfig::loadValues(QVariantMap document, Config *target, bool repair)
{
    const auto version = document.constFind(KeySchemaVersion);
    if (version == document.constEnd() || version->isNull())
        throw Exception(QStringLiteral("Schema version is missing"));
    // A version that cannot be read as a number becomes 0 and so counts as older than any positive
    // schema version; it then needs an upgrade step that starts at 0.
    const double documentVersion = version->toDouble();
    const double schemaVersion = target->version;
    if (!SchemaConfigUpgrader::versionsEqual(documentVersion, schemaVersion)) {
        // Written as a negated "less than" so that NaN, which compares false with everything, is
        // refused here too.
        if (!(documentVersion < schemaVersion))
            throw Exception(QStringLiteral("Configuration version is too new, max supported version: %1")
                                .arg(QString::number(schemaVersion, 'g', QLocale::FloatingPointShortest)));
        if (!m_upgrader)
            throw Exception(QStringLiteral("Can't upgrade configuration"));
        document = m_upgrader->upgrade(schemaVersion, document);
    }

    target->serial = document.value(KeyConfigSerial).toInt();
    QStringList loadedTypes;
    const QVariantMap config = document.value(KeyConfig).toMap();
    QHash<QString, QString> listByPath;
    for (const CrudList &list : std::as_const(target->crudlists))
        listByPath.insert(list.path, list.id);
    // The items as the document has them, before any is checked: an item is validated against the items
    // of this document that it refers to (a rule against its workflow), not those in force.
    for (auto entry = config.cbegin(); entry != config.cend(); ++entry) {
        // Keys that match no list are passed over here; the second walk handles pages and refuses
        // unknown keys.
        const auto type = listByPath.constFind(entry.key());
        if (type != listByPath.constEnd())
            target->crudlists[*type].items = entry.value().toMap().value(KeyItems).toList();
    }
    // Validation of the first list may already look up items of a later one, so every list is
    // indexed before any item is checked.
    for (CrudList &list : target->crudlists)
        list.indexActive();
    const QVariantMap section = schemaSection();
    for (auto entry = config.cbegin(); entry != config.cend(); ++entry) {
        const QString &key = entry.key();
        const auto samePath = [&key](const auto &candidate) { return candidate.path == key; };
        // Lists and pages are looked up independently: a key that is the path of both is loaded
        // into both, and only a key that matches neither is refused.
        const auto list = std::find_if(target->crudlists.begin(), target->crudlists.end(), samePath);
        const auto page = std::find_if(target->crudpages.begin(), target->crudpages.end(), samePath);
        if (list == target->crudlists.end() && page == target->crudpages.end())
            throw Exception(QStringLiteral("Unknown configuration found: %1").arg(key));
        if (list != target->crudlists.end()) {
            loadList(entry.value().toMap(), &*list, target, repair, section);
            loadedTypes << list.key();
        }
        if (page != target->crudpages.end()) {
            const QVariantMap values = entry.value().toMap().value(KeyValues).toMap();
            QString error;
            // Pages are not repaired: an invalid value fails the load even when repair is set.
            if (!validatePage(target, page->id, values, &error, section))
                throw Exception(QStringLiteral("Invalid item for type: %1, error: %2").arg(page->id, error));
            page->values = values;
        }
    }

    // After the walk, so that a rule's hash reads its workflow from this document.
    for (CrudList &list : target->crudlists)
        list.indexActive();
    // Shared by all hash calls below, across types, and local to this load, so nothing from an
    // earlier document can enter it.
    QHash<quint64, QString> ofWorkflow;
    for (const QString &type : std::as_const(loadedTypes)) {
        CrudList &list = target->crudlists[type];
        QMap<quint64, QVariantMap> hashes;
        for (const QVariant &stored : std::as_const(list.items)) {
            const QVariantMap item = stored.toMap();
            // Keyed by id: of two items with the same id the later one's hash stays, and an item
            // without an id goes under 0.
            hashes.insert(
                item.value(KeyId).toULongLong(), hashEntry(dsAdvancedSettingHash(type, item, target, &ofWorkflow)));
        }
        list.prefHashes = hashes;
    }
}

void SchemaConfig::loadList(
    const QVariantMap &entry, CrudList *list, Config *target, bool repair, const QVariantMap &section)
{
    QVariantList items = entry.value(KeyItems).toList();
    for (qsizetype i = 0; i < items.size(); ++i) {
        QVariantMap item = items.at(i).toMap();
        // An item without the active flag counts as active here and is checked. Inactive items are
        // kept in the list as they are, unchecked.
        if (!item.value(KeyActive, true).toBool())
            continue;
        const QString name = item.value(KeyName).toString();
        QString error;
        // Collects what validateItem refused. If it stays empty there is nothing to revert, and
        // the item is refused even in a repairing load.
        QVariantList invalid;
        if (validateItem(target, list->id, item, &error, &invalid, section))
            continue;
        // Only a load of stored text repairs, and only on the owner thread.
        if (!repair || invalid.isEmpty())
            throw itemError(list->id, error, name);

        VEK_LOG_INFO(4252, BaseCategory, "Existing database contains invalid values, reverted item to default value",
            { "item", debugText(item) }, { "invalidFields", debugText(invalid) });
        // revertToDefaults clears this on a real change. Only then is the item stamped, put back
        // into the list and counted; the count is what makes loadNewConfiguration_slot write the
        // document back.
        bool unchanged = true;
        revertToDefaults(item, list->id, m_defaultConfiguration, invalid, &unchanged);
        if (!unchanged) {
            setLastModified(item);
            items[i] = item;
            m_revertCount.fetch_add(1);
        }
        // A repair that leaves the item invalid must not put it in force (and be rewritten at every load).
        QString repairedError;
        if (!validateItem(target, list->id, item, &repairedError, nullptr, section))
            throw itemError(list->id, repairedError, name);
    }
    list->items = items;

    if (!list->orderable)
        return;
    QList<quint64> order;
    for (const QVariant &id : entry.value(KeyOrder).toList())
        order << id.toULongLong();
    // A set for the lookups; the list beside it keeps the sequence and any repeated ids, which the
    // count below depends on.
    const QSet<quint64> ordered(order.cbegin(), order.cend());
    qsizetype active = 0;
    for (const QVariant &stored : std::as_const(items)) {
        const QVariantMap item = stored.toMap();
        if (!item.value(KeyActive, false).toBool())
            continue;
        ++active;
        if (!ordered.contains(item.value(KeyId).toULongLong()))
            throw Exception(QStringLiteral("Invalid item order for type: %1").arg(list->id));
    }
    // Each active item is known to be in the order by now, so a differing count means the order
    // names an id that is not active or names one twice. With active items 1 and 3, the order 3,
    // 1, 7 has three entries against two and is refused.
    if (active != order.size())
        throw Exception(QStringLiteral("Invalid item order for type, non existing item: %1").arg(list->id));
    list->order = order;
}

void SchemaConfig::commit(const Config &working)
{
    // Copies first, so the caller's working configuration stays usable after the commit.
    commit(Config(working));
}

// Assigns into the existing object instead of replacing it, so m_config must not be null;
// loadIntoForce checks that beforehand. The serial is read from m_config because working has been
// moved from by then.
void SchemaConfig::commit(Config &&working)
{
    *m_config = std::move(working);
    m_configSerial = m_config->serial;
    clearRuleCache();
}

void SchemaConfig::clearRuleCache()
{
    // The cached list and its generation change under one write lock, so that a reader holding the
    // lock sees both from before or both from after.
    QWriteLocker locker(&m_ruleCacheLock);
    const SanitizerLockScope ordering(&m_ruleCacheLock);
    // Let go rather than emptied in place: a caller may still hold and read the cached list.
    m_ruleCache = QVariantList();
    ++m_ruleCacheGeneration;
}

void SchemaConfig::loadFailed(const QString &reason)
{
    // Once a configuration has been loaded, a later failure is not recorded: the previous one
    // stays in force and waiters must go on succeeding.
    if (m_loaded.load() == 1)
        return;
    {
        // The reason is stored before the flag is raised, so a waiter that sees the flag finds the
        // text in place.
        QMutexLocker locker(&m_loadErrorMutex);
        m_loadError = reason;
    }
    m_loadFailed.store(true);
}

bool SchemaConfig::waitUntilLoaded(QString *error) const
{
    // Polls every 10 ms without a time limit and returns only when one of the flags is set. Called
    // before that on the thread that has to run the load, it would block the load it waits for.
    // Success is tested first, so a load that succeeds after a failed one wins.
    for (;;) {
        if (m_loaded.load() == 1)
            return true;
        if (m_loadFailed.load()) {
            if (error) {
                QMutexLocker locker(&m_loadErrorMutex);
                *error = m_loadError;
            }
            return false;
        }
        QThread::msleep(10);
    }
}

void SchemaConfig::loadDefaultConfig_slot()
{
    try {
        Config working = configInForce();
        // No repair here: repairs take their values from this very document, so an invalid default
        // has nothing to be reverted to.
        loadValues(m_defaultConfiguration, &working, false);
        commit(working);
        // Raised only after the commit, so that a thread released from waitUntilLoaded finds the
        // new configuration in force.
        m_loaded.store(1);
    } catch (...) {
        const QString reason = currentExceptionText();
        VEK_LOG_ERROR(1702, BaseCategory, "Unable to load default configuration", { "error", reason });
        loadFailed(QStringLiteral("Unable to load default configuration: %1").arg(reason));
        return;
    }
    // Outside the try block: a failed save is only logged, and the defaults stay loaded and in
    // force.
    storeLoaded(1703, "Unable to save default configuration");
}

void SchemaConfig::storeLoaded(quint64 msgid, const char *message)
{
    // Stays empty when the save merely returns false; an exception fills it. The two cases are
    // logged differently below, and neither reaches the caller.
    QString reason;
    try {
        if (!m_config)
            throw Exception(QStringLiteral("The engine holds no configuration"));
        if (saveConfiguration(m_config.get(), false))
            return;
    } catch (...) {
        reason = currentExceptionText();
    }
    if (reason.isEmpty())
        VEK_LOG_ERROR(msgid, BaseCategory, QString::fromLatin1(message));
    else
        VEK_LOG_ERROR(msgid, BaseCategory, QString::fromLatin1(message), { "reason", reason });
}

bool SchemaConfig::loadNewConfigurationVariant_slot(QVariantMap newConfiguration)
{
    return loadIntoForce(newConfiguration, false);
}

// All or nothing: the document is loaded into a copy, and an exception on the way leaves *m_config
// untouched.
bool SchemaConfig::loadIntoForce(const QVariantMap &newConfiguration, bool repair)
{
    QString reason;
    try {
        if (!m_config)
            throw Exception(QStringLiteral("The engine holds no configuration"));
        Config working = *m_config;
        loadValues(newConfiguration, &working, repair);
        commit(working);
        m_loaded.store(1);
        return true;
    } catch (...) {
        // The text has to be fetched inside the handler, while the exception is still the current
        // one.
        reason = currentExceptionText();
    }
    VEK_LOG_ERROR(1706, BaseCategory, "Unable to load configuration, revert to previous one", { "reason", reason });
    loadFailed(QStringLiteral("Unable to load configuration: %1").arg(reason));
    return false;
}

void SchemaConfig::loadNewConfiguration_slot(QString newConfiguration)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(newConfiguration.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        VEK_LOG_ERROR(
            1704, BaseCategory, "Unable to parse default value as JSON", { "error", parseError.errorString() });
        loadFailed(QStringLiteral("Unable to parse the stored configuration: %1").arg(parseError.errorString()));
        return;
    }
    if (!document.isObject()) {
        VEK_LOG_ERROR(1705, BaseCategory, "Invalid JSON provided for default value");
        loadFailed(QStringLiteral("The stored configuration is not a JSON object"));
        return;
    }

    // Counting starts at 1 and each repaired item adds one, so two repairs give 3 and a value
    // above 1 means that something was repaired.
    m_revertCount.store(1);
    // The load upgrades its own copy, so this map still carries the stored version and can be
    // compared with the schema's afterwards.
    const QVariantMap map = document.object().toVariantMap();
    if (loadIntoForce(map, true)) {
        // Written back once when the load upgraded or repaired the stored document.
        const bool upgraded
            = !SchemaConfigUpgrader::versionsEqual(map.value(KeySchemaVersion).toDouble(), m_config->version);
        if (upgraded || m_revertCount.load() > 1)
            storeLoaded(2555, "Unable to save updated configuration");
    }
    m_revertCount.store(0);
}

void SchemaConfig::loadNewConfigurationVariant(const QVariantMap &newConfiguration)
{
    // On the owner thread the document is loaded before this returns; from any other thread it is
    // passed on by signal. The slot's result is dropped in both cases, so a failure shows only in
    // the log and the load state.
    if (QThread::currentThread() == thread())
        loadNewConfigurationVariant_slot(newConfiguration);
    else
        emit loadNewConfigurationVariant_signal(newConfiguration);
}

void SchemaConfig::upgradeConfiguration_slot(QVariantMap oldConfig, QVariantMap *newConfig, QString *errorMessage)
{
    // Runs behind a blocking queued connection: every failure is reported through errorMessage.
    try {
        if (!m_config)
            throw Exception(QStringLiteral("The engine holds no configuration"));
        // A scratch copy that is never committed: the configuration in force only supplies the
        // schema and version, and does not change.
        Config working = *m_config;
        if (!m_upgrader)
            throw Exception(QStringLiteral("Can't upgrade configuration"));
        // Upgraded before loadValues, which then finds equal versions. Unlike there, a missing
        // upgrader is refused even for a document that is already current.
        const QVariantMap upgraded = m_upgrader->upgrade(working.version, oldConfig);
        loadValues(upgraded, &working);
        validateConfiguration(&working, errorMessage);
        *newConfig = exportConfiguration(&working, ActiveOnly | PreProcessed);
    } catch (...) {
        *errorMessage = currentExceptionText();
    }
}

} // namespace vek::schemaconfig
