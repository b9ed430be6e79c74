#pragma once

#include "../../../common/schemaconfig/wiredengine.h"
#include "common/base/serviceregistry.h"
#include "common/workflow/workflowcontext.h"
#include "core/agent/coreenginekernel.h"
#include "core/agent/scanpref/handlescanprefblock.h"
#include "fakes/fakemodule.h"
#include "fakes/recordingoutput.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>

#include <functional>
#include <optional>

namespace vek::test {

// One policy item: its id, for a rule its workflow's id, and its option values as JSON text.
struct PolicyItem
{
    int id;
    int workflowId;
    const char *options;
};

// A policy document of the test schema with these workflows and rules.
inline QVariantMap policyDocument(const QList<PolicyItem> &workflows, const QList<PolicyItem> &rules)
{
    QVariantList workflowItems;
    for (const PolicyItem &w : workflows) {
        workflowItems << QVariantMap { { "id", w.id }, { "active", true }, { "mutable", true },
            { "name", QStringLiteral("Workflow %1").arg(w.id) }, { "definition", validWorkflowDefinition() },
            { "option_fields", QVariantList() }, { "option_values", mapFromJson(w.options) } };
    }
    QVariantList ruleItems;
    QVariantList order;
    for (const PolicyItem &r : rules) {
        ruleItems << QVariantMap { { "id", r.id }, { "active", true }, { "mutable", true },
            { "name", QStringLiteral("Rule %1").arg(r.id) }, { "workflow_id", r.workflowId },
            { "option_values", mapFromJson(r.options) } };
        order << r.id;
    }
    return QVariantMap { { "schema-version", 13 },
        { "config",
            QVariantMap { { "policy.workflow.workflow", QVariantMap { { "items", workflowItems } } },
                { "policy.rule.rule", QVariantMap { { "items", ruleItems }, { "order", order } } } } } };
}

// An engine's answer text: each member's converted values, themselves JSON object text.
inline QString answerOf(const QList<QPair<const char *, const char *>> &members)
{
    QVariantMap answer;
    for (const auto &member : members)
        answer.insert(member.first, QString::fromUtf8(member.second));
    return variantMapToJson(answer);
}

// One scripted answer of the engine kernel to a conversion request.
struct EngineAnswer
{
    std::optional<int> result; // no value: the call itself fails
    QString prefOut;
    // Runs before this answer is given: what happens while the engine works on the request.
    std::function<void()> meanwhile = {};

    FakeModule::Reply reply() const
    {
        if (!result)
            return FakeModule::Reply::refuse(-5, QStringLiteral("engine gone"));
        return FakeModule::Reply::answer(
            0, { { "result", *result }, { "pref_out", prefOut }, { "error", QStringLiteral("engine refused") } });
    }
};

// The real schema engine and its storage over the fake "dbpg", the engine kernel over the fake "ekm" answering
// conversion requests from a script, and a workflow context whose registry holds the three.
class ScanPrefFixture : public WiredEngine
{
protected:
    void SetUp() override
    {
        WiredEngine::SetUp();
        module().reset();
        manager.addModule("ekm", FakeModule::libraryPath(), false);
        kernel.setup(&manager);
        module().setHandler("ekm", FakeModule::Kind::Invoke, 1208, [this](const FakeModule::Call &call) {
            std::function<void()> hook;
            EngineAnswer answer { 2, QString() };
            {
                QMutexLocker locker(&m_answersMutex);
                m_requests << call.request.value("input").toMap();
                if (!m_answers.isEmpty())
                    answer = m_answers.takeFirst();
                hook = m_beforeAnswer;
            }
            if (hook)
                hook();
            if (answer.meanwhile)
                answer.meanwhile();
            return answer.reply();
        });
        registry.add(storage.get());
        registry.add(engine.get());
        registry.add(&kernel);
        context.setServiceRegistry(&registry);
        output = RecordingOutput::install(Log::Dump);
    }
    void TearDown() override
    {
        module().reset();
        WiredEngine::TearDown();
    }

    static FakeModule &module() { return FakeModule::instance(); }

    // Stores the document and puts it in force, as a start would have.
    void usePolicy(const QVariantMap &document)
    {
        store.preload(compactJson(document));
        engine->loadNewConfigurationVariant(document);
        m_storedBefore = store.documents().size();
        output->clear();
        QMutexLocker locker(&m_answersMutex);
        m_requests.clear();
    }
    // An edit stored meanwhile through another instance: the latest stored document changed by edit, stored and
    // put in force.
    void storeEdit(const std::function<void(QVariantMap &)> &edit)
    {
        QVariantMap document = jsonToVariantMap(store.documents().last());
        edit(document);
        store.preload(compactJson(document));
        engine->loadNewConfigurationVariant(document);
    }
    void script(const QList<EngineAnswer> &answers, std::function<void()> beforeAnswer = {})
    {
        QMutexLocker locker(&m_answersMutex);
        m_answers = answers;
        m_beforeAnswer = std::move(beforeAnswer);
    }
    // The inputs of the conversion requests since usePolicy().
    QList<QVariantMap> requests() const
    {
        QMutexLocker locker(&m_answersMutex);
        return m_requests;
    }
    QStringList prefIns() const
    {
        QStringList texts;
        for (const QVariantMap &input : requests())
            texts << input.value("pref_in").toString();
        return texts;
    }
    QVariantList storedSince() const
    {
        QVariantList stored;
        const QStringList documents = store.documents();
        for (qsizetype i = m_storedBefore; i < documents.size(); ++i)
            stored << jsonToVariantMap(documents[i]);
        return stored;
    }
    // Ids of the records of the given category, in order.
    QList<quint64> loggedIds(const QString &category = QStringLiteral("core.workflow"))
    {
        EXPECT_TRUE(output->settle());
        QList<quint64> ids;
        for (const Log::log_info_ptr &record : output->records()) {
            if (record->category == category)
                ids << record->msgid;
        }
        return ids;
    }
    QString loggedField(quint64 msgid, const QString &key)
    {
        EXPECT_TRUE(output->settle());
        const Log::log_info_ptr record = output->find(msgid);
        return record ? RecordingOutput::field(*record, key) : QString();
    }

    // Compares the documents stored since usePolicy() with the golden file; a mismatch leaves the actual
    // documents beside the test program for review.
    void expectStoredAsGolden(const QString &golden)
    {
        const QVariantList stored = storedSince();
        if (golden.isEmpty()) {
            EXPECT_TRUE(stored.isEmpty()) << "stored " << stored.size() << " documents";
            return;
        }
        const QString path = QStringLiteral(VEK_SCANPREF_TEST_DATA "/") + golden + QStringLiteral(".json");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        const QVariantList expected = QJsonDocument::fromJson(file.readAll()).array().toVariantList();
        if (stored != expected) {
            QFile actual(golden + QStringLiteral(".actual.json"));
            if (actual.open(QIODevice::WriteOnly))
                actual.write(QJsonDocument(QJsonArray::fromVariantList(stored)).toJson(QJsonDocument::Indented));
            ADD_FAILURE() << "stored documents differ from " << path.toStdString() << "; actual in "
                          << actual.fileName().toStdString();
        }
    }

    core::HandleScanPrefBlock block(
        const QString &engineId, int interfaceVersion = 12, const QString &engineConfiguration = QString())
    {
        return core::HandleScanPrefBlock(
            engineId, QStringLiteral("1.5"), engineConfiguration, interfaceVersion, &context);
    }

    core::CoreEngineKernel kernel { QVariantMap() };
    ServiceRegistry registry;
    workflow::WorkflowContext context;
    RecordingOutput *output = nullptr;

private:
    mutable QMutex m_answersMutex;
    QList<EngineAnswer> m_answers;
    QList<QVariantMap> m_requests;
    std::function<void()> m_beforeAnswer;
    qsizetype m_storedBefore = 0;
};

} // namespace vek::test
