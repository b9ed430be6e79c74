// The plug-in registries of the schema configuration engine (pre-processors, generators, upgrade
// chain), the store of a configuration through them, and the revert of invalid values to defaults.
#include "common/schemaconfig/schemaconfig.h"

#include "common/base/clock.h"
#include "common/base/sanitizerannotations.h"
#include "common/log/log.h"
#include "common/schemaconfig/config.h"
#include "common/schemaconfig/documentwriter.h"
#include "common/schemaconfig/enginecommon.h"
#include "common/schemaconfig/schemaconfigupgrader.h"

#include <QReadLocker>
#include <QWriteLocker>

#include <algorithm>

namespace vek::schemaconfig {

// Processors of a type run in the order they were added, each on the result of the one before;
// adding one twice runs it twice.
void SchemaConfig::addPreProcessor(const QString &type, PreProcessor *preProcessor)
{
    QWriteLocker locker(&m_preProcessorsLock);
    // Declared after the locker and therefore destroyed before it, while the lock is still held.
    const SanitizerLockScope ordering(&m_preProcessorsLock);
    m_preProcessors[type].append(preProcessor);
}

void SchemaConfig::addStorePreProcessor(const QString &type, PreProcessor *preProcessor)
{
    QWriteLocker locker(&m_storePreProcessorsLock);
    const SanitizerLockScope ordering(&m_storePreProcessorsLock);
    m_storePreProcessors[type].append(preProcessor);
}

void SchemaConfig::setGenerator(const QString &key, SchemaConfigGenerator *generator)
{
    // One generator per key: a second call replaces the first, and the replaced object is not
    // deleted here.
    QWriteLocker locker(&m_generatorsLock);
    const SanitizerLockScope ordering(&m_generatorsLock);
    m_generators.insert(key, generator);
}

void SchemaConfig::setUpgrader(SchemaConfigUpgrader *upgrader)
{
    // The engine owns the chain: one that is replaced goes with its steps.
    if (m_upgrader.get() != upgrader)
        m_upgrader.reset(upgrader);
}

// Changes the given configuration in place. When storeLoaded passes the one in force, its items
// take on the processed values and time stamps too.
void SchemaConfig::preProcessForStore(Config *config)
{
    for (auto list = config->crudlists.begin(); list != config->crudlists.end(); ++list) {
        // Taken anew for each list and held while its processors run, so a processor must not call
        // addStorePreProcessor: the write lock would wait for this read lock.
        QReadLocker locker(&m_storePreProcessorsLock);
        const SanitizerLockScope ordering(&m_storePreProcessorsLock);
        const QList<PreProcessor *> preProcessors = m_storePreProcessors.value(list.key());
        // Nothing to do for a list whose items all carry their time: the list is kept, not copied.
        if (preProcessors.isEmpty() && m_writer->allStamped(*list))
            continue;
        QVariantList items;
        items.reserve(list->items.size());
        for (const QVariant &stored : std::as_const(list->items)) {
            QVariantMap item = stored.toMap();
            for (PreProcessor *preProcessor : preProcessors)
                item = preProcessor->process(item);
            // Tested after the processors, so that a time set by one of them is kept and one
            // removed by them is set again.
            if (!item.contains(KeyLastModified))
                setLastModified(item);
            items << item;
        }
        list->items = items;
    }
}

bool SchemaConfig::saveConfiguration(Config *config, bool isBackupConfig)
{
    preProcessForStore(config);
    // Must follow the pre-processing, since the text is written from the items it has just
    // changed.
    const QString text = m_writer->writeStored(*config);
    bool success = false;
    // The receiver reports through a pointer to a local variable, so it has to finish before emit
    // returns, by a direct or a blocking connection. With no receiver the result stays false.
    emit newConfiguration_signal(text, &success, isBackupConfig);
    return success;
}

void SchemaConfig::revertToDefaults(QVariantMap &item, const QString &type, const QVariantMap &defaults,
    const QVariantList &invalidFields, bool *unchanged)
{
    *unchanged = true;
    const QVariantList defaultItems
        = defaults.value(KeyConfig).toMap().value(defaultListKey(type)).toMap().value(KeyItems).toList();
    // Stays empty when the defaults have no item with this id. Reverting a field then sets it to
    // an invalid QVariant, and refused options are removed; loadList validates the item again
    // afterwards.
    QVariantMap defaultItem;
    const QVariant id = item.value(KeyId);
    for (const QVariant &candidate : defaultItems) {
        const QVariantMap map = candidate.toMap();
        if (map.value(KeyId) == id) {
            defaultItem = map;
            break;
        }
    }

    // An entry is either the name of a field of the item or a list of option names; a name the
    // item contains is taken as a field.
    for (const QVariant &entry : invalidFields) {
        const QString name = entry.toString();
        if (item.contains(name)) {
            const QVariant value = defaultItem.value(name);
            VEK_LOG_DEBUG(4253, BaseCategory, "Reverted value to default", { "fieldId", name },
                { "reverted value", debugText(value) });
            item.insert(name, value);
            *unchanged = false;
            continue;
        }
        // Not a field of the item: the entry lists refused workflow options.
        const QVariantMap defaultOptions = defaultItem.value(KeyOptionValues).toMap();
        QVariantMap options = item.value(KeyOptionValues).toMap();
        for (const QString &subField : entry.toStringList()) {
            const auto defaultValue = defaultOptions.constFind(subField);
            // An option without a default cannot be reset, so it is dropped from the item.
            if (defaultValue == defaultOptions.constEnd()) {
                VEK_LOG_DEBUG(4255, BaseCategory, "Removed field in [option_values]", { "subField", subField });
                options.remove(subField);
                *unchanged = false;
                continue;
            }
            // QVariant compares numbers across types, so 1 equals 1.0. The type is compared as
            // well, and an option holding 1.0 where the default is 1 is still reverted.
            const auto current = options.constFind(subField);
            if (current != options.constEnd() && *current == *defaultValue
                && current->metaType() == defaultValue->metaType()) {
                VEK_LOG_DEBUG(4741, BaseCategory, "The org value is the same as the default value. Skip reverting",
                    { "subField", subField }, { "reverted value", debugText(*defaultValue) });
                continue;
            }
            VEK_LOG_DEBUG(4254, BaseCategory, "Reverted value to default within [option_values]",
                { "subField", subField }, { "reverted value", debugText(*defaultValue) });
            options.insert(subField, *defaultValue);
            *unchanged = false;
        }
        item.insert(KeyOptionValues, options);
    }
}

QVariantMap SchemaConfig::preProcessItem(const QString &type, const QVariantMap &item) const
{
    QReadLocker locker(&m_preProcessorsLock);
    const SanitizerLockScope ordering(&m_preProcessorsLock);
    QVariantMap result = item;
    // A missing time becomes 0 here, where the store path calls setLastModified, so the first
    // processor always finds the field. Works on a copy; the caller's item keeps its state.
    if (!result.contains(KeyLastModified))
        result.insert(KeyLastModified, 0);
    for (PreProcessor *preProcessor : m_preProcessors.value(type))
        result = preProcessor->process(result);
    return result;
}

} // namespace vek::schemaconfig
