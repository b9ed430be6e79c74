// Import and export of whole documents by the schema configuration engine.
#include "common/schemaconfig/schemaconfig.h"

#include "common/audit/auditlog.h"
#include "common/base/commonfunctions.h"
#include "common/base/exception.h"
#include "common/log/log.h"
#include "common/schemaconfig/config.h"
#include "common/schemaconfig/enginecommon.h"
#include "common/schemaconfig/guardedcall.h"

#include <QHash>
#include <QSet>
#include <QThread>

#include <memory>

namespace vek::schemaconfig {

namespace {

// Serves as the type of the import records and again when importBackup clears recent ones, so the
// two uses must change together.
const QString ConfigText = QStringLiteral("config");
const QString ImportFailed = QStringLiteral("import failed");

// A missing flag counts as inactive. Deleted items stay in their list with the flag off, so the
// audit has to skip them by this test.
bool isActive(const QVariantMap &item)
{
    return item.value(KeyActive, false).toBool();
}

} // namespace

void SchemaConfig::exportConfig_slot(QVariantMap *result)
{
    // A failing read-side step leaves the result as it was.
    runGuarded("exportConfig", [&] {
        // configInForce throws when the engine holds no configuration, which happens here before
        // *result is touched.
        const QVariantMap document = exportConfiguration(&configInForce(), ActiveOnly | PreProcessed);
        if (result)
            *result = document;
    });
}

// No guard wraps these steps, so an exception from loading the defaults reaches the caller.
QVariantMap SchemaConfig::exportDefaultConfiguration()
{
    // A configuration of this call's own: nothing of the engine's is written, and no repair is made.
    const std::unique_ptr<Config> fresh(processSchema());
    loadValues(m_defaultConfiguration, fresh.get());
    return exportConfiguration(fresh.get(), ActiveOnly | PreProcessed);
}

// On the engine's own thread the slot is called directly; from another thread the signal carries
// the call over. The connection must block until the slot has run, because result and message can
// point into this stack frame and result is read as soon as emit returns.
bool SchemaConfig::importConfig(
    const QVariantMap &newConfiguration, const QString &user, QString *errorMessage, bool isBackupConfig)
{
    bool result = false;
    QString ownMessage;
    // The import paths write *errorMessage without testing it, so a null from the caller is
    // replaced by a local string.
    QString *message = errorMessage ? errorMessage : &ownMessage;
    if (QThread::currentThread() == thread())
        importConfig_slot(newConfiguration, user, &result, message, isBackupConfig);
    else
        emit importConfig_signal(newConfiguration, user, &result, message, isBackupConfig);
    return result;
}

void SchemaConfig::importConfig_slot(
    QVariantMap newConfiguration, QString user, bool *result, QString *errorMessage, bool isBackupConfig)
{
    runGuarded("importConfig", result, errorMessage, [&] {
        if (isBackupConfig)
            importBackup(newConfiguration, user, result, errorMessage);
        else
            importNormal(newConfiguration, user, result, errorMessage);
    });
}

// Takes over a document that loads, without the validation and the test for changes that
// importNormal makes. The work is done on a copy, so a refused document leaves the configuration
// in force as it was.
void SchemaConfig::importBackup(const QVariantMap &document, const QString &user, bool *result, QString *errorMessage)
{
    Config working = configInForce();
    bool refused = false;
    try {
        loadValues(document, &working);
    } catch (const Exception &e) {
        refused = true;
        *errorMessage = e.message();
    }
    if (refused) {
        VEK_LOG_INFO(
            4804, AuditCategory, "Failed to re-import old config", { "error", *errorMessage }, { "user", user });
        return;
    }
    // Saving comes before commit: if it fails, the working copy is dropped and memory does not run
    // ahead of storage.
    if (!saveConfiguration(&working, true)) {
        VEK_LOG_ERROR(4805, AuditCategory, "Unable to save backup configuration");
        *errorMessage = StorageFailed;
        VEK_LOG_INFO(4806, AuditCategory, "Failed to import config(1)", { "error", *errorMessage }, { "user", user });
        return;
    }
    commit(working);
    *result = true;
    if (m_auditLog) {
        runFollowUp("clear recent audit records",
            [&] { m_auditLog->clearRecentLogs(ConfigText, ConfigText, QStringLiteral("import")); });
    }
    // Must follow commit, since the hashes are computed from and written to the configuration in
    // force.
    runFollowUp("hash refresh", [&] { refreshHashes(); });
}

void SchemaConfig::importNormal(const QVariantMap &document, const QString &user, bool *result, QString *errorMessage)
{
    // Kept past the commit because auditImport needs the old items to compare with the new ones.
    const Config backup = configInForce();
    // Exported with the same second argument as the working copy below, since the two documents
    // are compared for equality.
    const QVariantMap oldDocument = exportConfiguration(&backup, 1);

    // Refused on the verdict, whatever the text that came with it.
    Config working = backup;
    bool refused = false;
    try {
        // Refusal comes in two ways: loadValues throws, or validation returns false with its text
        // already in *errorMessage. Both end in the same branch below.
        loadValues(document, &working);
        refused = !validateConfiguration(&working, errorMessage);
    } catch (const Exception &e) {
        refused = true;
        *errorMessage = e.message();
    }
    if (refused) {
        if (m_auditLog) {
            m_auditLog->write(ConfigText, ImportFailed, user,
                { QVariantList { QStringLiteral("configuration"), oldDocument, document },
                    QVariantList { QStringLiteral("error"), QString(), *errorMessage } });
        }
        VEK_LOG_INFO(1775, AuditCategory, "Failed to import config", { "error", *errorMessage }, { "user", user });
        VEK_LOG_DUMP(1776, AuditCategory, "Failed to import config", { "old", variantMapToJson(oldDocument) },
            { "new", variantMapToJson(document) }, { "user", user });
        return;
    }

    // Done before the comparison and the save, so that both see the values in the form meant for
    // storage.
    preProcessForStore(&working);
    // An unchanged document is not stored and *result is not set to true. The caller tells this
    // from a failure by the message Same.
    if (exportConfiguration(&working, 1) == oldDocument) {
        VEK_LOG_DEBUG(2649, AuditCategory, "No change in imported configuration");
        *errorMessage = Same;
        return;
    }
    if (!saveConfiguration(&working, false)) {
        VEK_LOG_ERROR(1777, AuditCategory, "Unable to save new configuration");
        *errorMessage = StorageFailed;
        if (m_auditLog) {
            m_auditLog->write(ConfigText, ImportFailed, user,
                { QVariantList { QStringLiteral("configuration"), oldDocument, document },
                    QVariantList {
                        QStringLiteral("error"), QString(), QStringLiteral("Unable to save configuration") } });
        }
        VEK_LOG_INFO(1778, AuditCategory, "Failed to import config", { "error", *errorMessage }, { "user", user });
        VEK_LOG_DEBUG(1779, AuditCategory, "Failed to import config", { "old", variantMapToJson(oldDocument) },
            { "new", variantMapToJson(document) }, { "user", user });
        return;
    }
    commit(working);
    // Stored and in force: what follows cannot undo it, and reports its own failures.
    *result = true;
    // The audit and the hash refresh are separate follow-ups, so that a failure in the first does
    // not skip the second.
    runFollowUp("import audit", [&] { auditImport(backup, user); });
    runFollowUp("hash refresh", [&] { refreshHashes(); });
}

// Writes one record for the whole document, then compares the lists item by item by id. With
// active items 1 and 2 before, and a changed 2 and a new 3 after, it records a delete for 1, a
// modify for 2 and a create for 3.
void SchemaConfig::auditImport(const Config &backup, const QString &user)
{
    // A copy, because preProcessForStore works on its argument and the configuration in force must
    // not change here.
    Config copy = configInForce();
    preProcessForStore(&copy);
    const QVariantMap oldDocument = exportConfiguration(&backup, 1);
    const QVariantMap newDocument = exportConfiguration(&copy, 1);
    if (m_auditLog) {
        m_auditLog->write(ConfigText, QStringLiteral("import"), user,
            { QVariantList { QStringLiteral("configuration"), oldDocument, newDocument } });
    }
    VEK_LOG_INFO(1773, AuditCategory, "Importing configuration successful", { "user", user });
    VEK_LOG_DEBUG(1774, AuditCategory, "Importing configuration", { "old", variantMapToJson(oldDocument) },
        { "new", variantMapToJson(newDocument) }, { "user", user });

    for (const CrudList &oldList : backup.crudlists) {
        const QString &type = oldList.id;
        const QVariantList newItems = copy.crudlists.value(type).items;
        // The first item of each id, as a linear search would find it.
        QHash<quint64, QVariantMap> newById;
        // Walking backwards lets earlier items overwrite later ones: with A and B both under id 5,
        // B goes in first and A replaces it.
        for (auto it = newItems.crbegin(); it != newItems.crend(); ++it)
            newById.insert(it->toMap().value(KeyId).toULongLong(), it->toMap());
        QSet<quint64> oldIds;

        for (const QVariant &stored : oldList.items) {
            const QVariantMap oldItem = stored.toMap();
            const quint64 id = oldItem.value(KeyId).toULongLong();
            // Noted before the active test, so an id that was present but inactive does not count
            // as created below.
            oldIds.insert(id);
            if (!isActive(oldItem))
                continue;
            const auto found = newById.constFind(id);
            if (found != newById.constEnd()) {
                if (*found != oldItem)
                    auditItemChange(
                        type, id, *found, oldItem.value(KeyName).toString(), user, oldItem, QStringLiteral("modify"));
            } else if (m_auditLog) {
                m_auditLog->write(type, QStringLiteral("delete"), user,
                    { QVariantList { oldItem.value(KeyName), QString(), QString() } });
            }
        }
        for (const QVariant &stored : newItems) {
            const QVariantMap newItem = stored.toMap();
            const quint64 id = newItem.value(KeyId).toULongLong();
            if (isActive(newItem) && !oldIds.contains(id))
                auditItemChange(
                    type, id, newItem, newItem.value(KeyName).toString(), user, {}, QStringLiteral("create"));
        }
    }
}

// Recomputes the hashes of workflows and rules after an import. It changes m_config in memory
// without saving, and reads the items directly, so it belongs on the engine's thread.
void SchemaConfig::refreshHashes()
{
    for (const QString &type : { QStringLiteral("workflow"), QStringLiteral("rule") }) {
        bool ok = false;
        // Not through the rule cache: the hashes listed here are about to change.
        const QVariantList items = listProcessed(type, &ok);
        if (!ok) {
            // The document is stored and in force; only its derived values are missing.
            VEK_LOG_WARNING(1782, AuditCategory, "Unable to refresh configuration hashes", { "type", type });
            continue;
        }
        // Starts from the present map, so ids that are not listed now keep their entries.
        QMap<quint64, QVariantMap> hashes = m_config->crudlists.value(type).prefHashes;
        for (const QVariant &item : items) {
            const QVariantMap map = item.toMap();
            hashes.insert(map.value(KeyId).toULongLong(), hashEntry(dsAdvancedSettingHash(type, map)));
        }
        // Written back after the loop, so an exception while hashing leaves this type's earlier
        // map in place.
        m_config->crudlists[type].prefHashes = hashes;
    }
}

} // namespace vek::schemaconfig
