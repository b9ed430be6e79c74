// Item and page operations of the schema configuration engine.
#include "common/schemaconfig/schemaconfig.h"

#include "common/audit/auditlog.h"
#include "common/base/commonfunctions.h"
#include "common/base/exception.h"
#include "common/base/sanitizerannotations.h"
#include "common/log/log.h"
#include "common/schemaconfig/config.h"
#include "common/schemaconfig/enginecommon.h"
#include "common/schemaconfig/guardedcall.h"

#include <QJsonObject>
#include <QReadLocker>
#include <QThread>
#include <QWriteLocker>

#include <algorithm>
#include <set>

namespace vek::schemaconfig {

// These codes travel through errorMessage, as do the free texts of validation, so callers compare
// with the constants to recognise a fixed outcome.
const QString SchemaConfig::NotFound = QStringLiteral("404");
const QString SchemaConfig::Immutable = QStringLiteral("IMMUTABLE");
const QString SchemaConfig::Same = QStringLiteral("SAME");
const QString SchemaConfig::Invalid = QStringLiteral("INVALID");
const QString SchemaConfig::StorageFailed = QStringLiteral("DB");

namespace {

// Equal as maps and as JSON objects.
bool sameItem(const QVariantMap &a, const QVariantMap &b)
{
    // QVariant compares numbers across types, so true and 1 can be equal as maps. They differ as
    // JSON, and such an edit then counts as a change.
    return a == b && QJsonObject::fromVariantMap(a) == QJsonObject::fromVariantMap(b);
}

// A value as the log shows it; maps and lists as compact JSON.
QString valueText(const QVariant &value)
{
    // Maps and lists need their own branches because QVariant::toString gives an empty string for
    // them.
    if (value.typeId() == QMetaType::QVariantMap)
        return variantMapToJson(value.toMap());
    if (value.typeId() == QMetaType::QVariantList)
        return variantListToJson(value.toList());
    return value.toString();
}

} // namespace

// Turns a missing configuration into an exception, which the guarded slots rely on instead of
// testing m_config themselves. Methods that change something copy the result first, so that a
// failed step can simply drop the copy.
const Config &SchemaConfig::configInForce() const
{
    if (!m_config)
        throw Exception(QStringLiteral("The engine holds no configuration"));
    return *m_config;
}

// The common end of the item and page changes: validate, save, commit, then derive. False means
// nothing went in force and *errorMessage was left to validation or set to StorageFailed. After
// true, working has been moved from and must not be read, nor iterators into it used.
bool SchemaConfig::storeAndCommit(Config &working, QString *errorMessage, const std::function<void(Config &)> &derive)
{
    if (!validateConfiguration(&working, errorMessage))
        return false;
    if (!saveConfiguration(&working, false)) {
        *errorMessage = StorageFailed;
        return false;
    }
    // Stored: from here on the change goes in force whatever happens. In force before the derived values
    // are written, so that they go into containers that no other copy shares rather than into copies.
    commit(std::move(working));
    // derive receives the committed configuration rather than working. Its failure does not alter
    // the return value, because the change is already stored.
    if (derive)
        runFollowUp("derived values", [&] { derive(*m_config); });
    return true;
}

// Validates the item as sent, gives it an id and the engine's own keys, and appends it to a copy
// of the configuration that storeAndCommit puts in force.
void SchemaConfig::createItem_slot(
    QString type, QVariantMap item, QString user, quint64 *id, bool *result, QString *errorMessage)
{
    runGuarded("createItem", result, errorMessage, [&] {
        Config working = configInForce();
        const auto list = working.crudlists.find(type);
        if (list == working.crudlists.end())
            return;
        if (!validateItem(&working, type, item, errorMessage, nullptr))
            return;
        // The new id is one above the highest stored. Inactive items count too, so a deleted
        // item's id is not given out again: ids 1, 4 and 2 give 5 even if 4 is deleted, and an
        // empty list gives 1.
        quint64 newId = 0;
        for (const QVariant &stored : std::as_const(list->items))
            newId = std::max(newId, stored.toMap().value(KeyId).toULongLong());
        ++newId;
        // These inserts overwrite whatever the caller sent under the same keys, where
        // modifyItem_slot refuses such keys.
        item.insert(KeyActive, true);
        item.insert(KeyMutable, true);
        item.insert(KeyId, QVariant::fromValue<quint64>(newId));
        setLastModified(item);
        *id = newId;
        // list points into working, so the configuration in force is still unchanged. *id is
        // already set even if the store below fails, so callers must go by *result.
        list->items.append(item);
        // Orderable types keep their sequence in a separate list of ids. Without an entry there,
        // reorderItem_slot would answer Invalid for the new item; it starts out last.
        if (list->orderable)
            list->order.append(newId);
        const bool stored = storeAndCommit(working, errorMessage, [&](Config &inStore) {
            inStore.crudlists[type].prefHashes.insert(newId, hashEntry(dsAdvancedSettingHash(type, item, &inStore)));
        });
        if (!stored)
            return;
        *result = true;
        runFollowUp("audit", [&] {
            auditItemChange(type, newId, item, item.value(KeyName).toString(), user, {}, QStringLiteral("create"));
        });
    });
}

// Leaves *result untouched when nothing is found, so callers pass in an empty map and take an
// empty map afterwards as not found. The item comes back as stored, without preProcessItem.
void SchemaConfig::getItem_slot(QString type, qulonglong id, QVariantMap *result)
{
    if (!m_config || !result)
        return;
    const QVariantMap item = findActiveItem(m_config.get(), type, id);
    if (!item.isEmpty())
        *result = item;
}

void SchemaConfig::listItems_slot(QString type, bool *ok, QVariantList *result)
{
    // Tells an unknown type from an empty list: the first gives false and leaves *result alone,
    // the second gives true and an empty list.
    const bool known = m_config && m_config->crudlists.contains(type);
    if (ok)
        *ok = known;
    if (!known)
        return;
    const auto list = m_config->crudlists.constFind(type);
    QVariantList items;
    if (list->orderable) {
        items = list->orderedView(list->items, CrudList::ViewUse::Listing);
    } else {
        for (const QVariant &stored : list->items) {
            if (stored.toMap().value(KeyActive, false).toBool())
                items << stored;
        }
    }
    // toMap returns a copy, so the extended map has to be assigned back to the entry. An item
    // whose hash has not been computed gets an empty map under pref_hashes.
    for (QVariant &entry : items) {
        QVariantMap item = entry.toMap();
        const QVariant id = item.value(KeyId);
        if (!id.isValid())
            continue;
        item.insert(QStringLiteral("pref_hashes"), list->prefHashes.value(id.toULongLong()));
        entry = item;
    }
    if (result)
        *result = items;
}

// Returns the processed items of a type, callable from other threads. Rules come from a cache when
// it is filled; an empty cache means not filled, so an empty rule list is read anew on each call.
QVariantList SchemaConfig::listItems(const QString &type, bool *ok)
{
    const bool rules = type == RuleType;
    quint64 generation = 0;
    if (rules) {
        // The read lock ends with this block. Still holding it when the write lock is taken below
        // would make the thread wait for itself, as a QReadWriteLock cannot be upgraded.
        QReadLocker locker(&m_ruleCacheLock);
        const SanitizerLockScope ordering(&m_ruleCacheLock);
        if (!m_ruleCache.isEmpty()) {
            if (ok)
                *ok = true;
            return m_ruleCache;
        }
        // Noted before the items are read, so that a change in between shows. If 7 was noted and
        // the counter has since moved to 8, the list is returned but not cached.
        generation = m_ruleCacheGeneration;
    }

    bool listed = false;
    QVariantList raw;
    // The direct call avoids a blocking signal to the thread it is sent from, which would never
    // return. From elsewhere the signal must block, since the slot writes into locals of this
    // call.
    if (QThread::currentThread() == thread())
        listItems_slot(type, &listed, &raw);
    else
        emit listItems_signal(type, &listed, &raw);
    if (ok)
        *ok = listed;
    QVariantList result;
    result.reserve(raw.size());
    for (const QVariant &item : std::as_const(raw))
        result << preProcessItem(type, item.toMap());

    if (rules && !result.isEmpty()) {
        QWriteLocker locker(&m_ruleCacheLock);
        const SanitizerLockScope ordering(&m_ruleCacheLock);
        // A change since our read has emptied the cache: what we read may be stale and is not kept.
        if (m_ruleCacheGeneration == generation && m_ruleCache.isEmpty())
            m_ruleCache = result;
    }
    return result;
}

// Like listItems, but with neither the cache nor the switch of threads, so it must run on the
// engine's thread.
QVariantList SchemaConfig::listProcessed(const QString &type, bool *ok)
{
    QVariantList raw;
    listItems_slot(type, ok, &raw);
    QVariantList result;
    result.reserve(raw.size());
    for (const QVariant &item : std::as_const(raw))
        result << preProcessItem(type, item.toMap());
    return result;
}

// The first check of deletions and edits. *item must be empty on entry, because getItem_slot does
// not clear it when nothing is found. On success it holds the stored item; a missing mutable flag
// counts as immutable.
bool SchemaConfig::changeableItem(const QString &type, quint64 id, QVariantMap *item, QString *errorMessage)
{
    getItem_slot(type, id, item);
    if (item->isEmpty()) {
        *errorMessage = NotFound;
        return false;
    }
    if (!item->value(KeyMutable, false).toBool()) {
        *errorMessage = Immutable;
        return false;
    }
    return true;
}

// The item is marked inactive rather than removed, so its id stays taken when createItem_slot
// looks for the next one.
void SchemaConfig::deleteItem_slot(QString type, qulonglong id, QString user, bool *result, QString *errorMessage)
{
    runGuarded("deleteItem", result, errorMessage, [&] {
        QVariantMap item;
        if (!changeableItem(type, id, &item, errorMessage))
            return;
        item.insert(KeyActive, false);
        Config working = configInForce();
        // changeableItem has found the item under this type, so operator[] meets an existing list
        // and adds none.
        CrudList &list = working.crudlists[type];
        list.replaceItem(item);
        // The id must leave the order as well, or later moves would count a deleted item as a
        // position: deleting 5 from 3, 5, 8 leaves 3, 8.
        if (list.orderable)
            list.order.removeAll(id);
        if (!storeAndCommit(working, errorMessage))
            return;
        *result = true;
        if (m_auditLog) {
            runFollowUp("audit", [&] {
                m_auditLog->write(type, QStringLiteral("delete"), user,
                    { QVariantList { item.value(KeyName), QString(), QString() } });
            });
        }
    });
}

// Lays the sent keys over the stored item, so keys that are not sent keep their values. The merged
// item is what gets validated, stored and hashed.
void SchemaConfig::modifyItem_slot(
    QString type, qulonglong id, QVariantMap modification, QString user, bool *result, QString *errorMessage)
{
    runGuarded("modifyItem", result, errorMessage, [&] {
        QVariantMap item;
        if (!changeableItem(type, id, &item, errorMessage))
            return;
        QStringList sent;
        // These four keys are managed by the engine. One of them in the modification refuses the
        // whole edit, and the message names those that were sent.
        for (const QString &key : { KeyActive, KeyId, KeyLastModified, KeyMutable }) {
            if (modification.contains(key))
                sent << key;
        }
        if (!sent.isEmpty()) {
            sent.sort(Qt::CaseSensitive);
            *errorMessage = QStringLiteral("Invalid key(s) sent: %1").arg(sent.join(QStringLiteral(", ")));
            return;
        }
        QVariantMap changed = item;
        for (auto it = modification.cbegin(); it != modification.cend(); ++it)
            changed.insert(it.key(), it.value());
        // Compared before setLastModified, as a new time stamp would make an edit without changes
        // look like a change.
        if (sameItem(changed, item)) {
            *errorMessage = Same;
            return;
        }

        Config working = configInForce();
        if (!validateItem(&working, type, changed, errorMessage, nullptr))
            return;
        setLastModified(changed);
        working.crudlists[type].replaceItem(changed);
        // Written by the derive step, which runs inside storeAndCommit. It stays true for types
        // other than workflows, so the warning below concerns workflows alone.
        bool rulesFound = true;
        const bool stored = storeAndCommit(working, errorMessage, [&](Config &inStore) {
            inStore.crudlists[type].prefHashes.insert(id, hashEntry(dsAdvancedSettingHash(type, changed, &inStore)));
            if (type != WorkflowType)
                return;
            // The rules of the workflow hash its options with theirs.
            QVariantList rules;
            // Reads from the configuration just committed, so the rules are hashed against the
            // edited workflow and not its earlier state.
            rulesOfWorkflow(&inStore, id, &rulesFound, &rules);
            if (!rulesFound)
                return;
            QMap<quint64, QVariantMap> &hashes = inStore.crudlists[RuleType].prefHashes;
            // Lives outside the loop, so what one hash call leaves in it is there for the next
            // rule.
            QHash<quint64, QString> ofWorkflow;
            for (const QVariant &rule : std::as_const(rules)) {
                const QVariantMap map = rule.toMap();
                hashes.insert(map.value(KeyId).toULongLong(),
                    hashEntry(dsAdvancedSettingHash(RuleType, map, &inStore, &ofWorkflow)));
            }
        });
        if (!stored)
            return;
        // Stored and in force: a schema without rules leaves nothing more to update.
        *result = true;
        if (!rulesFound)
            VEK_LOG_WARNING(1781, BaseCategory, "Failed to get rule list", { "id", QString::number(id) });
        // Passes the sent keys rather than the merged item, with the stored item as the previous
        // state.
        runFollowUp("audit", [&] {
            auditItemChange(type, id, modification, item.value(KeyName).toString(), user, item, QStringLiteral("edit"));
        });
    });
}

void SchemaConfig::reorderItem_slot(
    QString type, qulonglong what, int delta, QString user, bool *result, QString *errorMessage)
{
    Q_UNUSED(user)
    runGuarded("reorderItem", result, errorMessage, [&] {
        QVariantMap item;
        getItem_slot(type, what, &item);
        if (item.isEmpty()) {
            *errorMessage = NotFound;
            return;
        }
        Config working = configInForce();
        CrudList &list = working.crudlists[type];
        // Gives -1 when the id is not in the order, which the test below turns into Invalid.
        const qsizetype position = list.order.indexOf(what);
        // The target must lie within the order once the item is taken out of it.
        const qint64 target = qint64(position) + delta;
        // With the order 5, 8, 9, moving 5 by 2 gives target 2, the last place allowed, and the
        // result 8, 9, 5. Moving it by 3 is refused. The 64-bit sum keeps a large delta from
        // overflowing an int.
        if (!list.orderable || position < 0 || target < 0 || target > list.order.size() - 1) {
            *errorMessage = Invalid;
            return;
        }
        list.order.removeAt(position);
        list.order.insert(qsizetype(target), what);
        if (!storeAndCommit(working, errorMessage))
            return;
        *result = true;
    });
}

void SchemaConfig::getPage_slot(QString id, QVariantMap *result)
{
    if (!m_config || !result)
        return;
    const auto page = m_config->crudpages.constFind(id);
    if (page != m_config->crudpages.constEnd())
        *result = page->values;
}

// The values take the place of the whole page, unlike modifyItem_slot, which merges.
void SchemaConfig::modifyPage_slot(QString id, QVariantMap values, QString user, bool *result, QString *errorMessage)
{
    runGuarded("modifyPage", result, errorMessage, [&] {
        QVariantMap old;
        getPage_slot(id, &old);
        // A page that exists but holds no values also ends here, since both cases leave old empty.
        if (old.isEmpty()) {
            *errorMessage = NotFound;
            return;
        }
        if (old == values) {
            *errorMessage = Same;
            return;
        }
        Config working = configInForce();
        if (!validatePage(&working, id, values, errorMessage))
            return;
        working.crudpages[id].values = values;
        if (!storeAndCommit(working, errorMessage))
            return;
        *result = true;

        runFollowUp("audit", [&] {
            // Added keys count as changes as well as changed ones.
            std::set<QString> keys;
            for (auto it = old.cbegin(); it != old.cend(); ++it)
                keys.insert(it.key());
            for (auto it = values.cbegin(); it != values.cend(); ++it)
                keys.insert(it.key());
            QList<QVariantList> rows;
            // The set holds the keys of both maps once and in sorted order, so removed keys are
            // visited too and the rows come out in a steady order.
            for (const QString &key : keys) {
                const QVariant before = old.value(key);
                const QVariant after = values.value(key);
                // value() gives an invalid QVariant for an absent key, so a key added with an
                // invalid value would look unchanged by value alone. The contains test catches it.
                if (before == after && old.contains(key) == values.contains(key))
                    continue;
                VEK_LOG_INFO(2801, AuditCategory, "Value changed", { "id", id }, { "parameter", key },
                    { "old", valueText(before) }, { "new", valueText(after) }, { "user", user });
                rows << QVariantList { key, before, after };
            }
            if (m_auditLog)
                m_auditLog->write(id, QStringLiteral("update"), user, rows);
        });
    });
}

void SchemaConfig::rulesOfWorkflow(quint64 workflowId, bool *ok, QVariantList *rules)
{
    if (!m_config) {
        if (ok)
            *ok = false;
        return;
    }
    rulesOfWorkflow(m_config.get(), workflowId, ok, rules);
}

// Takes the configuration as an argument so that a derive step can ask the one it was given.
// Without a rule list *ok is false and *rules untouched; a list without matches gives true and an
// empty result.
void SchemaConfig::rulesOfWorkflow(const Config *source, quint64 workflowId, bool *ok, QVariantList *rules) const
{
    const auto list = source->crudlists.constFind(RuleType);
    if (list == source->crudlists.constEnd()) {
        if (ok)
            *ok = false;
        return;
    }
    if (ok)
        *ok = true;
    QVariantList found;
    for (const QVariant &rule : list->items) {
        // The active flag is not tested, so inactive rules are returned too. A rule without a
        // workflow_id reads as 0 and matches workflow 0.
        if (rule.toMap().value(QStringLiteral("workflow_id")).toULongLong() == workflowId)
            found << rule;
    }
    if (rules)
        *rules = found;
}

// values is taken by value, so dropping the engine's own keys does not reach the caller's map. The
// audit log works out the rows from it and previous, which is empty for a new item.
void SchemaConfig::auditItemChange(const QString &type, quint64 id, QVariantMap values, const QString &name,
    const QString &user, const QVariantMap &previous, const QString &action)
{
    for (const QString &key : { KeyActive, KeyMutable, KeyId, KeyLastModified })
        values.remove(key);
    if (!m_auditLog)
        return;
    const QList<QVariantList> rows = m_auditLog->configurationChanges(type, id, values, name, user, previous, action);
    m_auditLog->write(type, action, user, rows);
}

QVariantMap SchemaConfig::getItem(const QString &type, qulonglong id)
{
    QVariantMap result;
    if (QThread::currentThread() == thread())
        getItem_slot(type, id, &result);
    else
        emit getItem_signal(type, id, &result);
    // An empty map is returned unprocessed, so that it still means not found; getItemOrDefault
    // depends on this.
    return result.isEmpty() ? result : preProcessItem(type, result);
}

QVariantMap SchemaConfig::getItemOrDefault(const QString &type, quint64 id)
{
    const QVariantMap item = getItem(type, id);
    return item.isEmpty() ? defaultItem(type, id) : item;
}

// Reads the given configuration on the calling thread, without a signal, so it also serves a
// configuration other than the one in force.
QVariantMap SchemaConfig::getItemOrDefault(const Config *source, const QString &type, quint64 id) const
{
    const QVariantMap item = findActiveItem(source, type, id);
    return item.isEmpty() ? defaultItem(type, id) : preProcessItem(type, item);
}

QVariantMap SchemaConfig::defaultItem(const QString &type, quint64 id) const
{
    // A level missing from the default document turns into an empty map or list, so the loop runs
    // zero times and the result is empty.
    const QVariantList defaults
        = m_defaultConfiguration.value(KeyConfig).toMap().value(defaultListKey(type)).toMap().value(KeyItems).toList();
    for (const QVariant &candidate : defaults) {
        const QVariantMap map = candidate.toMap();
        if (map.value(KeyId).toULongLong() == id)
            return preProcessItem(type, map);
    }
    return {};
}

} // namespace vek::schemaconfig
