/*
 * Checks an engine's option fields and default values by wrapping them in a minimal one-page
 * product and handing that to the schema engine. Both texts must parse as JSON first; then the
 * wrapper schema and a matching configuration are built, and an `Exception` from the schema engine
 * means rejection. Each rejection is logged as a warning and returned as false.
 */
#include "common/base/exception.h"
#include "common/log/log.h"
#include "common/schemaconfig/schemaconfig.h"
#include "core/engine/corestatusmanager.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace vek::core {

namespace {

const QString Category = QStringLiteral("core.config");

QVariantMap item(const QString &id, const QString &type, const QVariantList &fields)
{
    return { { QStringLiteral("id"), id }, { QStringLiteral("type"), type }, { QStringLiteral("display_name"), id },
        { QStringLiteral("fields"), fields } };
}

// A one-page product around the engine's fields, so the schema engine checks them as it would a product's.
QVariantMap wrapperSchema(const QVariantList &fieldsList, const QString &productId, const QString &productName)
{
    QVariantMap page = item(QStringLiteral("page"), QStringLiteral("page"),
        { item(QStringLiteral("crudpage"), QStringLiteral("crudpage"), fieldsList) });
    page.insert(QStringLiteral("page_title"), QStringLiteral("page"));
    return { { QStringLiteral("version"), 1.0 },
        { QStringLiteral("product"),
            QVariantMap { { QStringLiteral("display_name"), productName }, { QStringLiteral("id"), productId } } },
        { QStringLiteral("schema"),
            QVariantList { item(QStringLiteral("group"), QStringLiteral("pagegroup"), { page }) } } };
}

QVariantMap wrapperConfiguration(const QVariantMap &defaults)
{
    // The key is the path of ids that `wrapperSchema` nests: group, then page, then crudpage.
    // Renaming an id there without changing it here would detach the defaults from their fields.
    return { { QStringLiteral("config-serial"), 1 }, { QStringLiteral("schema-version"), 1.0 },
        { QStringLiteral("config"),
            QVariantMap {
                { QStringLiteral("group.page.crudpage"), QVariantMap { { QStringLiteral("values"), defaults } } } } } };
}

} // namespace

bool CoreStatusManager::validateEnginePreferences(
    const QString &schemaJson, const QString &defaultsJson, const QString &productId, const QString &productName)
{
    QJsonParseError error;
    const QJsonDocument schema = QJsonDocument::fromJson(schemaJson.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        VEK_LOG_WARNING(4613, Category, "Engine preferences schema is invalid JSON", { "engine_name", productName });
        return false;
    }
    // Empty text is a parse error too, so an engine that sends no defaults at all is rejected
    // here.
    const QJsonDocument defaults = QJsonDocument::fromJson(defaultsJson.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        VEK_LOG_WARNING(4614, Category, "Engine preference default is invalid JSON", { "engine_name", productName });
        return false;
    }
    try {
        // Valid JSON of the other kind does not fail by itself: `array()` and `object()` give an
        // empty container for it, so a schema that is an object is checked as having no fields.
        schemaconfig::SchemaConfig config(wrapperSchema(schema.array().toVariantList(), productId, productName),
            wrapperConfiguration(defaults.object().toVariantMap()), nullptr);
        // Called only for the exceptions it may throw; the exported result is dropped.
        config.exportDefaultConfiguration();
    } catch (const Exception &e) {
        VEK_LOG_WARNING(4615, Category, "Invalid engine preferences found", { "engine_name", productName },
            { "error", e.message() });
        return false;
    }
    return true;
}

} // namespace vek::core
