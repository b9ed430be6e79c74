/*
 * Serves the stored configuration and schema of an engine and takes changes to them, all through
 * the engine package database. The getter runs two slots by way of callOnOwner, and each fills one
 * half of the returned pair. A schema does not go out as stored: buildEngineConfigPage wraps its
 * field list into a nested page description. Once a stop is requested, the getter slots leave
 * their output untouched and the setter slots report false.
 */
#include "core/engine/updatepool.h"

#include "common/base/ownercall.h"
#include "common/update/packagedb.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace vek::core {

namespace {

// The id lands in a REST path, which only a plain path component may extend.
bool isPlainPathComponent(const QString &id)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_.-]*$"));
    // The pattern alone lets "." and ".." through, which would change the meaning of the path, so
    // both are excluded by name. "a/b" fails on the slash. An empty id matches, so a schema
    // without a product id still gets a page.
    return id != QLatin1String(".") && id != QLatin1String("..") && plain.match(id).hasMatch();
}

} // namespace

QPair<QString, QString> UpdatePool::getEngineConfigurationAndSchema(const QString &engineId)
{
    // Both halves start as "invalid" and keep that text if the slots find a stop requested, which
    // a caller can tell from an empty answer. The slots write through pointers into this local, so
    // both calls have to be done before the return.
    QPair<QString, QString> result { QStringLiteral("invalid"), QStringLiteral("invalid") };
    const bool direct = callDirectly();
    callOnOwner(this, direct, &UpdatePool::getEngineConfiguration_slot, &UpdatePool::getEngineConfiguration_signal,
        engineId, &result.first);
    callOnOwner(
        this, direct, &UpdatePool::getEngineSchema_slot, &UpdatePool::getEngineSchema_signal, engineId, &result.second);
    return result;
}

void UpdatePool::getEngineConfiguration_slot(const QString &engineId, QString *configuration)
{
    if (!stopRequested())
        *configuration = enginePackages()->getConfiguration(engineId);
}

void UpdatePool::getEngineSchema_slot(const QString &engineId, QString *schema)
{
    if (!stopRequested())
        *schema = buildEngineConfigPage(enginePackages()->getSchema(engineId));
}

void UpdatePool::setEngineConfiguration_slot(const QString &engineId, const QString &configuration, bool *ok)
{
    *ok = !stopRequested() && enginePackages()->updateConfiguration(engineId, configuration);
}

void UpdatePool::setEngineSchema_slot(const QString &engineId, const QString &schema, bool *ok)
{
    *ok = !stopRequested() && enginePackages()->updateEngineSchema(engineId, schema);
}

QString UpdatePool::buildEngineConfigPage(const QString &schema)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(schema.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        return QString();
    QJsonObject stored = document.object();
    const QJsonObject product = stored.value(QStringLiteral("product")).toObject();
    // Going through QVariant turns a number into text as well, so an id of 7 becomes "7"; a
    // missing value becomes an empty string.
    const QString displayName = product.value(QStringLiteral("display_name")).toVariant().toString();
    const QString id = product.value(QStringLiteral("id")).toVariant().toString();
    if (!isPlainPathComponent(id))
        return QString();
    const QJsonValue fields = stored.value(QStringLiteral("schema"));
    const QJsonObject form { { QStringLiteral("id"), QStringLiteral("config") },
        { QStringLiteral("type"), QStringLiteral("crudpage") },
        { QStringLiteral("display_name"), QStringLiteral("Configuration") },
        { QStringLiteral("rest"), QStringLiteral("/admin/engine/%1/config").arg(id) },
        { QStringLiteral("fields"), fields.isArray() ? fields.toArray() : QJsonArray() } };
    const QJsonObject page { { QStringLiteral("id"), id }, { QStringLiteral("type"), QStringLiteral("page") },
        { QStringLiteral("display_name"), displayName }, { QStringLiteral("page_title"), displayName },
        { QStringLiteral("fields"), QJsonArray { form } } };
    const QJsonObject group { { QStringLiteral("id"), QStringLiteral("engine") },
        { QStringLiteral("type"), QStringLiteral("pagegroup") },
        { QStringLiteral("display_name"), QStringLiteral("Engine Configuration") },
        { QStringLiteral("fields"), QJsonArray { page } } };
    // Replaces the plain field list by the nested group, page and form; the other members of the
    // stored object go out unchanged.
    stored.insert(QStringLiteral("schema"), QJsonArray { group });
    return QString::fromUtf8(QJsonDocument(stored).toJson(QJsonDocument::Compact));
}

} // namespace vek::core
