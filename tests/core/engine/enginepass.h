#pragma once

#include "common/rest/rulefeature.h"
#include "core/engine/corestatusmanager.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

// Engine records, fixtures and the published option data of the status table's regeneration pass.
namespace vek::test {

inline QString engineFixture(const char *name)
{
    QFile file(QStringLiteral(VEK_ENGINE_TEST_DATA "/%1").arg(QLatin1String(name)));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return QString::fromUtf8(file.readAll());
}

struct Engine
{
    const char *id;
    unsigned type;
    bool active;
    QString features;
    QVariantList encrypted = {};
    QString schema = {};
    QString defaults = {};
};

// Reloads the whole table with these engines, which runs one regeneration pass.
inline void loadEngines(core::CoreStatusManager &manager, const QList<Engine> &engines)
{
    QVariantMap statuses;
    for (const Engine &engine : engines) {
        statuses.insert(engine.id,
            QVariantMap { { "engine_type", engine.type }, { "active", engine.active },
                { "engine_features", engine.features }, { "encrypted_supported_types", engine.encrypted },
                { "pref_schema", engine.schema }, { "pref_default", engine.defaults } });
    }
    manager.setEngineStatus(QString(), statuses);
}

// The value the real rules feature holds under `key`, as its option-form builder substitutes it.
inline QJsonArray published(rest::RuleFeature &rules, const QString &key)
{
    const QVariantMap field { { "type", "bool" }, { "id", "v" }, { "display_name", "v" },
        { "info", QStringLiteral("%%1%").arg(key) } };
    const QVariantMap page { { "type", "group" }, { "id", "g" }, { "display_name", "g" },
        { "fields", QVariantList { field } } };
    QVariantList form;
    rules.buildWorkflowUi({ { "wf_options", QVariantList { page } } }, &form);
    const QVariantList fields = form.value(0).toMap().value("fields").toList();
    return QJsonArray::fromVariantList(fields.value(0).toMap().value("info").toList());
}

inline QJsonArray jsonArray(const char *text)
{
    return QJsonDocument::fromJson(text).array();
}

} // namespace vek::test
