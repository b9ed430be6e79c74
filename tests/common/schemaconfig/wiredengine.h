#pragma once

#include "fakes/fakeaudittable.h"
#include "common/audit/auditlog.h"
#include "common/base/commonfunctions.h"
#include "common/base/extensionmanager.h"
#include "common/schemaconfig/config.h"
#include "common/schemaconfig/schemaconfig.h"
#include "common/schemaconfig/schemadb.h"
#include "fakes/fakedbpg.h"
#include "fakesetupstore.h"
#include "loadingtestutil.h"
#include "logprobe.h"
#include "testschema.h"
#include "waituntil.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <memory>

namespace vek::test {

// The policy schema without its "rule" list type, with one document rule that has no text of its own
// and refuses a fourth workflow.
inline QVariantMap schemaWithoutRuleType()
{
    QVariantMap schema = policySchema();
    QVariantList groups = schema.value("schema").toList();
    QVariantMap policy = groups[0].toMap();
    QVariantList pages = policy.value("fields").toList();
    pages.removeFirst(); // the "rule" page
    policy.insert("fields", pages);
    groups[0] = policy;
    schema.insert("schema", groups);
    schema.insert("validators", listFromJson(R"([{"id": "few_workflows", "display": "",
        "validator": "config['policy.workflow.workflow'].items.length < 4"}])"));
    return schema;
}

// A document for that schema.
inline QVariantMap withoutRules(QVariantMap document)
{
    QVariantMap config = document.value("config").toMap();
    config.remove("policy.rule.rule");
    document.insert("config", config);
    return document;
}

// The engine as the host wires it: its storage and its audit trail over the fake "dbpg" module (the
// "setup" and "audit" commands in memory). SetUp() loads the document returned by storedDocument()
// through the storage's start-up, on this thread.
class WiredEngine : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fake().reset();
        store.install(fake());
        audits.install(fake());
        manager.addModule("dbpg", FakeDbpg::libraryPath());
        manager.setup({ { "dbpg", QVariantMap() } });
        audit = std::make_unique<audit::AuditLog>(true);
        audit->init(&manager);
        engine = std::make_unique<schemaconfig::SchemaConfig>(schema(), goldenDocument("default.json"), audit.get());
        engine->setUpgrader(testChain());
        registerPlugins();
        storage = std::make_unique<schemaconfig::SchemaDB>();
        QObject::connect(storage.get(), &schemaconfig::SchemaDB::loadConfiguration_signal, engine.get(),
            &schemaconfig::SchemaConfig::loadNewConfiguration_slot);
        QObject::connect(storage.get(), &schemaconfig::SchemaDB::loadDefaultConfiguration_signal, engine.get(),
            &schemaconfig::SchemaConfig::loadDefaultConfig_slot);
        QObject::connect(
            engine.get(), &schemaconfig::SchemaConfig::newConfiguration_signal, storage.get(),
            [this](const QString &config, bool *success, bool isBackup) { storage->save(config, success, isBackup); },
            Qt::DirectConnection);
        const QVariantMap stored = storedDocument();
        if (!stored.isEmpty())
            store.preload(compactJson(stored));
        storage->init(&manager);
        QString error;
        bool loaded = false;
        runWithDeadline("waitUntilLoaded", [&] { loaded = engine->waitUntilLoaded(&error); });
        ASSERT_TRUE(loaded) << error.toStdString();
    }

    void TearDown() override
    {
        fake().reset();
        storage.reset();
        engine.reset();
        audit.reset();
    }

    virtual QVariantMap schema() const { return policySchema(); }
    // Empty: a first start, which loads and stores the default document.
    virtual QVariantMap storedDocument() const { return goldenDocument("stored-v13.json"); }
    virtual void registerPlugins() { }

    static FakeDbpg &fake() { return FakeDbpg::instance(); }

    QVariantMap inForce() const { return engine->exportConfiguration(engine->config(), 1); }
    QVariantMap lastStored() const
    {
        const QStringList documents = store.documents();
        return documents.isEmpty() ? QVariantMap() : jsonToVariantMap(documents.last());
    }
    QVariantList orderOf(const QString &type) const
    {
        QVariantList ids;
        for (const quint64 id : engine->config()->crudlists.value(type).order)
            ids << id;
        return ids;
    }
    QString hashOf(const QString &type, quint64 id) const
    {
        return engine->config()
            ->crudlists.value(type)
            .prefHashes.value(id)
            .value("DS_ADVANCED_SETTING_HASH")
            .toString();
    }
    // "type action details" of each audit record written since the given count.
    QStringList auditsSince(qsizetype count) const
    {
        QStringList result;
        const auto records = audits.records();
        for (qsizetype i = count; i < records.size(); ++i)
            result << QStringLiteral("%1 %2 %3").arg(records[i].type, records[i].action, records[i].details);
        return result;
    }

    LogProbe log;
    Extension::ExtensionManager manager;
    FakeSetupStore store;
    FakeAuditTable audits;
    std::unique_ptr<audit::AuditLog> audit;
    std::unique_ptr<schemaconfig::SchemaConfig> engine;
    std::unique_ptr<schemaconfig::SchemaDB> storage;
};

} // namespace vek::test
