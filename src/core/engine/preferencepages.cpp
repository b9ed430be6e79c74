/*
 * Builds the option pages that depend on active engines: vulnerability, content disarm and DLP,
 * each kept in its own locked table, plus the content-disarm conversion list, which is published.
 * A page taken from an engine goes live only after `validateEnginePreferences` accepts its schema
 * and defaults. On rejection the content-disarm page is replaced by a disabled one, while the DLP
 * page only loses its fields. The file-type catalogue comes from the pass's shared
 * `ParsedCatalogues` and serves to match type ids.
 */
#include "common/base/commonfunctions.h"
#include "common/log/log.h"
#include "core/engine/corestatusmanager.h"
#include "core/engine/filetypecatalogue.h"
#include "core/engine/tablelocks.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace vek::core {

namespace {

const QString WatermarkPattern = QStringLiteral("${client_ip}_${datetime}_${dataid}");
// Made of the section id and the field id, the form in which the page's defaults are keyed.
const QString WatermarkDefault = QStringLiteral("watermark.text");
const QString Schema = QStringLiteral("schema");

QVariantList vulnerabilityFields()
{
    // `labels` and `values` correspond by position, so an entry added to one needs its partner at
    // the same place in the other.
    const QVariantMap severity { { QStringLiteral("type"), QStringLiteral("select") },
        { QStringLiteral("id"), QStringLiteral("severity_threshold") },
        { QStringLiteral("display_name"), QStringLiteral("Severity threshold") }, { QStringLiteral("unique"), true },
        { QStringLiteral("labels"),
            QStringList { QStringLiteral("Low"), QStringLiteral("Moderate"), QStringLiteral("Important"),
                QStringLiteral("Critical") } },
        { QStringLiteral("values"),
            QStringList { QStringLiteral("LOW"), QStringLiteral("MODERATE"), QStringLiteral("IMPORTANT"),
                QStringLiteral("CRITICAL") } },
        { QStringLiteral("default_value"), QStringLiteral("LOW") } };
    const QVariantMap timeout { { QStringLiteral("type"), QStringLiteral("number") },
        { QStringLiteral("id"), QStringLiteral("timeout_vulnerability_scanning") },
        { QStringLiteral("display_name"), QStringLiteral("File-Based Vulnerability Assessment timeout") },
        { QStringLiteral("default_value"), 1 }, { QStringLiteral("min"), 1 }, { QStringLiteral("max"), 60 },
        { QStringLiteral("unit"), QStringLiteral("min") } };
    return { severity, timeout };
}

// First active engine of the type, if any.
bool firstActive(const QList<CoreEngineStatus> &engines, CoreEngineStatus *engine)
{
    if (engines.isEmpty())
        return false;
    *engine = engines.first();
    return true;
}

// Every type id of the catalogue, as written.
QStringList catalogueTypeIds(const FileTypeCatalogue &catalogue)
{
    QStringList ids;
    for (const CatalogueGroup &group : catalogue)
        ids.append(group.typeIds);
    return ids;
}

// The older schema form lists every file type; only types both the catalogue and the engine know stay.
void adaptOlderForm(const CoreEngineStatus &dlp, const QStringList &typeIds, QString *schemaText, QString *defaultsText)
{
    const QStringList supported
        = jsonToVariantMap(dlp.engine_features).value(QStringLiteral("metadata_removal")).toStringList();
    QVariantList definitions = QJsonDocument::fromJson(dlp.pref_schema.toUtf8()).array().toVariantList();
    QVariantMap defaults = jsonToVariantMap(dlp.pref_default);
    for (QVariant &definitionValue : definitions) {
        QVariantMap definition = definitionValue.toMap();
        const QString id = definition.value(QStringLiteral("id")).toString();
        if (id == QLatin1String("metadata_removal")) {
            QVariantList kept;
            for (const QVariant &field : definition.value(QStringLiteral("fields")).toList()) {
                // Field ids are raised to upper case and then compared exactly, so a type counts
                // only when both the catalogue and the engine's list spell it in capitals.
                const QString type = field.toMap().value(QStringLiteral("id")).toString().toUpper();
                // A dropped field takes its default along, since the defaults are later validated
                // against the schema: for PDF the key `metadata_removal.pdf` goes.
                if (typeIds.contains(type) && supported.contains(type))
                    kept.append(field);
                else
                    defaults.remove(QStringLiteral("metadata_removal.") + type.toLower());
            }
            definition.insert(QStringLiteral("fields"), kept);
        } else if (id == QLatin1String("watermark")) {
            QVariantList fields = definition.value(QStringLiteral("fields")).toList();
            for (QVariant &fieldValue : fields) {
                // `toMap` gives a copy, so the changed field, list and definition each have to be
                // written back.
                QVariantMap field = fieldValue.toMap();
                if (field.value(QStringLiteral("id")).toString() == QLatin1String("text")) {
                    field.insert(QStringLiteral("default_value"), WatermarkPattern);
                    fieldValue = field;
                }
            }
            definition.insert(QStringLiteral("fields"), fields);
            defaults.insert(WatermarkDefault, WatermarkPattern);
        } else {
            continue;
        }
        definitionValue = definition;
    }
    *schemaText
        = QString::fromUtf8(QJsonDocument(QJsonArray::fromVariantList(definitions)).toJson(QJsonDocument::Indented))
              .remove(QLatin1Char('\n'));
    *defaultsText = variantMapToJson(defaults);
}

} // namespace

void CoreStatusManager::updateVulnerabilityPreferences()
{
    EnginePreferencePage page;
    if (!getActiveEnginesByType(VulnerabilityEngine).isEmpty()) {
        page.enabled = true;
        page.fields = vulnerabilityFields();
    }
    replaceUnder(m_vulnerabilityLock, m_vulnerabilityPage, page);
}

void CoreStatusManager::updateDsPreferences(ParsedCatalogues &parsed)
{
    CoreEngineStatus ds;
    const bool hasDs = firstActive(getActiveEnginesByType(ContentDisarmEngine), &ds);
    CoreEngineStatus fileTypes;
    const bool hasFileTypes = firstActive(getActiveEnginesByType(FileTypeEngine), &fileTypes);

    // Here the features are themselves the map from type to targets, with no wrapping key as in
    // the compression engine's.
    const QVariantHash conversions = hasDs && !ds.engine_features.isEmpty()
        ? conversionLookup(jsonToVariantMap(ds.engine_features))
        : QVariantHash();
    EnginePreferencePage page;
    // A missing engine, a missing schema and a failed validation all leave `page` as constructed,
    // and it is stored in each case, so no old page survives.
    if (hasDs && !ds.pref_schema.isEmpty()) {
        const QVariantList fields = jsonToVariantMap(ds.pref_schema).value(Schema).toList();
        if (validateEnginePreferences(
                variantListToJson(fields), ds.pref_default, QStringLiteral("ds"), QStringLiteral("Quindle CDR"))) {
            page.enabled = true;
            page.fields = fields;
            page.defaults = jsonToVariantMap(ds.pref_default);
        }
    }
    replaceUnder(m_dsLock, m_dsPage, page);

    const FileTypeCatalogue noCatalogue;
    TypeIdLowering lower;
    // The conversions do not depend on the page: they are built and published even when the
    // preferences were rejected.
    QVariantList groups;
    for (const CatalogueGroup &group : hasFileTypes ? parsed.catalogue(fileTypes.engine_features) : noCatalogue) {
        QVariantList entries;
        for (qsizetype i = 0; i < group.typeIds.size(); ++i) {
            const QString &id = lower(group.typeIds.at(i));
            auto target = conversions.constFind(id);
            // An engine may list both spellings under the single key "htm/html"; that key is tried
            // only for html, and only when the engine has no entry of its own for it.
            if (target == conversions.constEnd() && id == QLatin1String("html"))
                target = conversions.constFind(QStringLiteral("htm/html"));
            if (target != conversions.constEnd())
                entries.append(conversionEntry(group, i, id, target->toStringList()));
        }
        // A group in which nothing converts is left out; with no groups an empty list is still
        // published.
        if (entries.isEmpty())
            continue;
        groups.append(QVariantMap { { QStringLiteral("group"), group.description.toString() },
            { QStringLiteral("id"), group.key }, { QStringLiteral("conversions"), entries } });
    }
    publish(QStringLiteral("DS_CONFIG"), groups);
}

void CoreStatusManager::updateDlpPreferences(ParsedCatalogues &parsed)
{
    CoreEngineStatus dlp;
    if (!firstActive(getActiveEnginesByType(DlpEngine), &dlp) || dlp.pref_schema.isEmpty()) {
        withdrawDlpPage();
        return;
    }
    VEK_LOG_DEBUG(4612, QStringLiteral("core.config"), "Found Varnet DLP, checking preferences",
        { "schema", dlp.pref_schema }, { "defaults", dlp.pref_default });

    QString schemaText;
    QString defaultsText;
    // Only the older form needs the catalogue's type ids; gathering them costs a pass over every type.
    QStringList typeIds;
    CoreEngineStatus fileTypes;
    // The form is told by whether the word "schema" occurs in the raw text, not by parsing it.
    if (!dlp.pref_schema.contains(Schema) && !dlp.engine_features.isEmpty()
        && firstActive(getActiveEnginesByType(FileTypeEngine), &fileTypes))
        typeIds = catalogueTypeIds(parsed.catalogue(fileTypes.engine_features));
    // An empty list means the newer form, no engine features or no usable catalogue; the schema is
    // then taken without filtering its types.
    if (!typeIds.isEmpty()) {
        adaptOlderForm(dlp, typeIds, &schemaText, &defaultsText);
    } else {
        schemaText = dlp.pref_schema;
        // In a JSON object the word cannot stand at position 0, because a brace and a quote come
        // first. Text without it is used unchanged as the field list.
        if (dlp.pref_schema.indexOf(Schema) > 0)
            schemaText = variantListToJson(jsonToVariantMap(dlp.pref_schema).value(Schema).toList());
        defaultsText = dlp.pref_default;
        QVariantMap defaults = jsonToVariantMap(dlp.pref_default);
        if (defaults.contains(WatermarkDefault)) {
            defaults.insert(WatermarkDefault, WatermarkPattern);
            defaultsText = variantMapToJson(defaults);
        }
    }
    // Checked after all rewriting, so the texts validated are the very ones parsed into the page.
    if (!validateEnginePreferences(schemaText, defaultsText, QStringLiteral("dlp"), QStringLiteral("Varnet DLP"))) {
        withdrawDlpPage();
        return;
    }
    const EnginePreferencePage page { true, jsonToVariantList(schemaText), jsonToVariantMap(defaultsText) };
    replaceUnder(m_dlpLock, m_dlpPage, page);
}

// Only the fields go: consumers show the page only while it has fields.
void CoreStatusManager::withdrawDlpPage()
{
    QWriteLocker locker(&m_dlpLock);
    // Destroyed before the locker, in reverse order of declaration, so it ends while the lock is
    // still held.
    const SanitizerLockScope ordering(&m_dlpLock);
    m_dlpPage.fields.clear();
}

} // namespace vek::core
