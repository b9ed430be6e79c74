#pragma once

#include "common/workflow/baseworkflowblock.h"

#include <QHash>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace vek::schemaconfig {
class SchemaConfig;
class SchemaDB;
} // namespace vek::schemaconfig

namespace vek::core {

class CoreEngineKernel;

// Has the DLP or DS engine now in production convert the scan preferences stored in the policy's rules and
// workflows, then stores and reloads the policy. Constructed, run once and destroyed by its caller.
class HandleScanPrefBlock : public workflow::BaseWorkflowBlock
{
public:
    // How often a conversion starts over when the stored policy changed while the engine worked.
    static constexpr int MaxRestarts = 3;

    HandleScanPrefBlock(const QString &engineId, const QString &prefSchemaVersion, const QString &engineConfiguration,
        const int &engineInterfaceVersion, workflow::WorkflowContext *context);
    ~HandleScanPrefBlock() override;

    // True when the conversion ended well or had nothing to do.
    bool dispatch();

    bool convertDlp();
    bool applyDlp(QVariantMap &document, int result, const QString &prefOut, const QString &sectionKey);
    bool cleanupDlp(QVariantMap &document, const QString &sectionKey);
    bool saveDlp(const QVariantMap &document);

    bool dispatchDs();
    bool convertDs();
    // engineConfiguration: the parsed configuration, or its text when it is no JSON.
    bool applyDs(const QVariant &engineConfiguration);
    bool saveDs(const QVariantMap &document);
    // True with *answer set when the engine converted; false otherwise, *success telling an unchanged answer
    // (true) from a failure (false).
    bool sendToEngine(const QString &request, const QString &policyName, QString *answer, bool *success);

protected:
    bool execute() override;

private:
    enum class Outcome { Failed, Done, PolicyChanged };
    // Set once an attempt has stored its converted workflows: their option values, by id, from before the
    // conversion. A later attempt converts only the rules and merges them over these values.
    using StoredWorkflows = std::optional<QHash<QString, QVariantMap>>;

    Outcome convertDlpOnce(StoredWorkflows &storedWorkflows);
    Outcome convertDsOnce(StoredWorkflows &storedWorkflows);
    Outcome applyDsOnce(const QVariant &engineConfiguration);
    // Runs one conversion attempt after another while the stored policy changes under it.
    bool runConversion(const std::function<Outcome()> &attempt);
    bool haveServices();
    // The option values of the rule's workflow as the schema engine serves it; empty without one.
    QVariantMap ruleWorkflowOptions(const QVariantMap &rule);
    // Replaces the rule's advanced settings by the converted ones that differ from its workflow's.
    void rewriteDsRule(QVariant &entry, const QVariantMap &converted, quint64 msgid, const QString &sectionField);
    // The latest stored policy document; remembered so that a change before the store is seen.
    QVariantMap readLatestDocument();
    bool latestDocumentChanged();
    // Stores the document and reloads it into the schema engine; false when it was not stored.
    bool storeDocument(const QVariantMap &document, const QString &text);

    QString m_engineId;
    QString m_prefSchemaVersion;
    QString m_engineConfiguration;
    int m_engineInterfaceVersion;

    schemaconfig::SchemaDB *m_schemaDb = nullptr;
    schemaconfig::SchemaConfig *m_schemaConfig = nullptr;
    CoreEngineKernel *m_kernel = nullptr;
    // The stored text the current attempt started from, or that it stored last.
    QString m_latestText;
};

} // namespace vek::core
