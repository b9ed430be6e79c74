// The data-sanitization half of the scan-preference block.

#include "core/agent/scanpref/handlescanprefblock.h"

#include "common/base/commonfunctions.h"
#include "common/log/debugtext.h"
#include "common/log/log.h"
#include "common/schemaconfig/schemaconfig.h"
#include "core/agent/coreenginekernel.h"
#include "core/agent/scanpref/scanprefdocument.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace vek::core {

using namespace scanpref;

namespace {

// Twelve characters long; they are cut from a key on the way to the engine and put back on the way
// in, so "ds.filescan.advanced_setting.x" travels as "advanced_setting.x".
const QString DsPrefix = QStringLiteral("ds.filescan.");
// Has to begin with DsPrefix, because a key is matched against this prefix but shortened by the
// length of the other.
const QString AdvancedPrefix = QStringLiteral("ds.filescan.advanced_setting.");
// The policy name of every DS request.
const QString PolicyName = QStringLiteral("config");

// Enters the advanced settings among the options under their short keys, replacing what is there.
void addAdvancedSettings(QVariantMap &settings, const QVariantMap &options)
{
    // insert() overwrites, so the order of two calls decides who wins. With a=1, b=2 from a
    // workflow and then b=3 from its rule, the settings end as a=1, b=3.
    for (auto it = options.cbegin(); it != options.cend(); ++it) {
        if (it.key().startsWith(AdvancedPrefix))
            settings.insert(it.key().mid(DsPrefix.size()), it.value());
    }
}

void removeAdvancedSettings(QVariantMap &options)
{
    // erase() already returns the following entry, so the iterator is advanced by hand only when
    // nothing was removed.
    for (auto it = options.begin(); it != options.end();) {
        if (it.key().startsWith(AdvancedPrefix))
            it = options.erase(it);
        else
            ++it;
    }
}

// Stores each converted setting; with workflow options, only where it differs from the workflow's value.
void addConverted(QVariantMap &options, const QVariantMap &converted, const QVariantMap *workflowOptions)
{
    for (auto it = converted.cbegin(); it != converted.cend(); ++it) {
        const QString key = DsPrefix + it.key();
        // contains() is asked first so that a setting the workflow lacks is stored whatever its
        // value. One equal to the workflow's is left out, and the rule goes on following its
        // workflow.
        if (workflowOptions && workflowOptions->contains(key) && workflowOptions->value(key) == it.value())
            continue;
        options.insert(key, it.value());
    }
}

} // namespace

// Chooses between two ways. applyDs() has the engine convert its own configuration and spreads the
// result over the rules; convertDs() has it convert the settings stored in the policy.
// Configuration text that is no JSON goes to applyDs() as it stands.
bool HandleScanPrefBlock::dispatchDs()
{
    if (m_engineConfiguration.isEmpty())
        return convertDs();
    QJsonParseError error;
    const QJsonDocument parsed = QJsonDocument::fromJson(m_engineConfiguration.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        return applyDs(m_engineConfiguration);
    // JSON that is not an object, such as an array, gives an empty map here, hence no schema
    // version, and ends in convertDs().
    const QVariantMap configuration = parsed.object().toVariantMap();
    bool isNumber = false;
    const double schemaVersion = configuration.value(QStringLiteral("schema-version")).toDouble(&isNumber);
    // The upper bound is included: 1.0 and 0.5 lead to applyDs(), while 1.1, 0, or a missing or
    // non-numeric version leads to convertDs().
    if (isNumber && schemaVersion > 0 && schemaVersion <= 1.0)
        return applyDs(configuration);
    return convertDs();
}

// Blocks until the kernel answers or the time-out of 120000 ms, two minutes, has passed. *answer
// is written only when true is returned and *success only when false is, so a caller looks at
// *success after false alone.
bool HandleScanPrefBlock::sendToEngine(
    const QString &request, const QString &policyName, QString *answer, bool *success)
{
    if (!haveServices()) {
        *success = false;
        return false;
    }
    QVariantMap output;
    QString error;
    if (!m_kernel->handleScanPreferences(
            m_engineId, request, m_prefSchemaVersion, ConversionTimeoutMs, &output, &error)) {
        VEK_LOG_ERROR(4386, Category, "Failed to receive result after sending task to handle scan preferences",
            { "engineId", m_engineId }, { "policyName", policyName }, { "error", error });
        *success = false;
        return false;
    }
    // A missing "result" reads as 0, which is neither failure (1) nor unchanged (2), so the answer
    // then counts only if "pref_out" holds a JSON object.
    const int result = output.value(QStringLiteral("result")).toInt();
    const QString prefOut = output.value(QStringLiteral("pref_out")).toString();
    // An answer that cannot be read must not wipe the settings it should replace.
    if (result == 1 || (result != 2 && !isObjectText(prefOut))) {
        VEK_LOG_ERROR(4387, Category, "Failed to convert scan preferences", { "engineId", m_engineId },
            { "policyName", policyName },
            { "error_msg", result == 1 ? output.value(QStringLiteral("error")).toString() : InvalidAnswer });
        *success = false;
        return false;
    }
    if (result == 2) {
        VEK_LOG_DEBUG(
            4388, Category, "Scan preferences are unchanged", { "engineId", m_engineId }, { "policyName", policyName });
        *success = true;
        return false;
    }
    *answer = prefOut;
    return true;
}

// Takes the old advanced settings out before adding the converted ones, so a setting the engine
// dropped does not linger. If the workflow has 5 and the converted value is 5, the rule stores
// nothing; with 7 it stores 7.
void HandleScanPrefBlock::rewriteDsRule(
    QVariant &entry, const QVariantMap &converted, quint64 msgid, const QString &sectionField)
{
    QVariantMap rule = entry.toMap();
    QVariantMap options = rule.value(OptionValues).toMap();
    removeAdvancedSettings(options);
    const QVariantMap workflowOptions = ruleWorkflowOptions(rule);
    addConverted(options, converted, &workflowOptions);
    VEK_LOG_DEBUG(msgid, Category, "Option value after handling scan preferences", { "engineId", m_engineId },
        { sectionField, RuleSection }, { "id", rule.value(QStringLiteral("id")).toString() },
        { "optionValues", Log::debugText(options) });
    rule.insert(OptionValues, options);
    // toMap() handed out a copy, so the changed rule takes effect only once it is written back
    // into the list entry.
    entry = rule;
}

bool HandleScanPrefBlock::convertDs()
{
    // Lives outside the attempt so that a restart still knows the workflow values from before
    // their conversion.
    StoredWorkflows storedWorkflows;
    return runConversion([this, &storedWorkflows] { return convertDsOnce(storedWorkflows); });
}

// One attempt in two stages: workflows are converted and stored first, then rules are converted
// and compared with the stored workflows. Both requests are built before either stage changes
// anything, so the rules are sent with the unconverted values of their workflows.
HandleScanPrefBlock::Outcome HandleScanPrefBlock::convertDsOnce(StoredWorkflows &storedWorkflows)
{
    QVariantMap document = readLatestDocument();
    QVariantList rules = sectionItems(document, RuleSection);
    QVariantList workflows = sectionItems(document, WorkflowSection);

    // Once the workflows are stored converted, the rules merge over their values kept from before.
    QHash<QString, QVariantMap> workflowOptions = optionsById(workflows);
    // Kept values replace those just read under the same id, since the latter are converted
    // already. A workflow that appeared since then keeps the values read now.
    if (storedWorkflows)
        workflowOptions.insert(*storedWorkflows);
    QVariantMap ruleRequest;
    for (const QVariant &item : std::as_const(rules)) {
        const QVariantMap rule = item.toMap();
        QVariantMap settings;
        // The workflow's settings go in first and the rule's own over them, so the engine converts
        // the full set in effect for the rule, not just its deviations.
        addAdvancedSettings(settings, workflowOptions.value(rule.value(QStringLiteral("workflow_id")).toString()));
        addAdvancedSettings(settings, rule.value(OptionValues).toMap());
        // A rule without settings of its own or from its workflow is not sent. Its later rewrite
        // finds no answer for its id and nothing to remove.
        if (!settings.isEmpty())
            ruleRequest.insert(rule.value(QStringLiteral("id")).toString(), settings);
    }
    QVariantMap workflowRequest;
    for (const QVariant &item : std::as_const(workflows)) {
        const QVariantMap workflow = item.toMap();
        QVariantMap settings;
        addAdvancedSettings(settings, workflow.value(OptionValues).toMap());
        if (!settings.isEmpty())
            workflowRequest.insert(workflow.value(QStringLiteral("id")).toString(), settings);
    }

    // A restart after the workflows were stored must not send their converted values again.
    bool rewritten = storedWorkflows.has_value();
    if (!rewritten && (workflows.isEmpty() || workflowRequest.isEmpty())) {
        VEK_LOG_DEBUG(4380, Category, "List of scan preferences is empty. Skip for this policy",
            { "engineId", m_engineId }, { "policyWorkflow", WorkflowSection });
    } else if (!rewritten) {
        QString answerText;
        bool success = true;
        if (!sendToEngine(variantMapToJson(workflowRequest), PolicyName, &answerText, &success))
            return success ? Outcome::Done : Outcome::Failed;
        // Maps each id to a further JSON text, not to a nested object, which is why objectOf()
        // parses the entry once more below.
        const QVariantMap answer = jsonToVariantMap(answerText);
        for (QVariant &entry : workflows) {
            QVariantMap workflow = entry.toMap();
            const QString id = workflow.value(QStringLiteral("id")).toString();
            QVariantMap options = workflow.value(OptionValues).toMap();
            removeAdvancedSettings(options);
            // Workflows keep every converted value: the null argument switches off the comparison
            // that thins out a rule's settings.
            addConverted(options, objectOf(answer.value(id)), nullptr);
            VEK_LOG_DEBUG(4381, Category, "Option value after handling scan preferences", { "engineId", m_engineId },
                { "policyWorkflow", WorkflowSection }, { "id", id }, { "optionValues", Log::debugText(options) });
            workflow.insert(OptionValues, options);
            entry = workflow;
        }
        setSectionItems(document, WorkflowSection, workflows);
        // Checked right before the store, because the document in hand is a whole older copy and
        // would overwrite whatever was changed while the engine worked.
        if (latestDocumentChanged())
            return Outcome::PolicyChanged;
        // This store has to come before the rules stage: it also reloads the schema engine, from
        // which rewriteDsRule() gets the workflow values to compare with.
        if (!saveDs(document))
            return Outcome::Failed;
        // Set only after a successful store. An attempt that stops earlier leaves it empty, and
        // the next one converts the workflows again.
        storedWorkflows = workflowOptions;
        rewritten = true;
    }

    if (!ruleRequest.isEmpty()) {
        QString answerText;
        bool success = true;
        if (!sendToEngine(variantMapToJson(ruleRequest), PolicyName, &answerText, &success))
            return success ? Outcome::Done : Outcome::Failed;
        const QVariantMap answer = jsonToVariantMap(answerText);
        // After the workflow stage the schema engine serves the converted workflows.
        for (QVariant &entry : rules) {
            const QString id = entry.toMap().value(QStringLiteral("id")).toString();
            rewriteDsRule(entry, objectOf(answer.value(id)), 4567, QStringLiteral("policyRule"));
        }
        setSectionItems(document, RuleSection, rules);
        rewritten = true;
    }

    // Reached with false only when neither workflows nor rules had settings to send, so the stored
    // policy stays untouched.
    if (!rewritten) {
        VEK_LOG_DEBUG(4382, Category, "No scan preference needs to be handled. Quit", { "engineId", m_engineId });
        return Outcome::Done;
    }
    // After a workflow stage the comparison starts from the text stored there, so this block's own
    // store does not count as a foreign change.
    if (latestDocumentChanged())
        return Outcome::PolicyChanged;
    return saveDs(document) ? Outcome::Done : Outcome::Failed;
}

bool HandleScanPrefBlock::applyDs(const QVariant &engineConfiguration)
{
    // The configuration is captured by value, so each attempt sends the same one.
    return runConversion([this, engineConfiguration] { return applyDsOnce(engineConfiguration); });
}

// Asks the engine first and reads the policy afterwards, so the time taken by the conversion does
// not count as time in which the policy could change. Workflows are left as they are; each rule
// receives the same converted set, less what its workflow already holds.
HandleScanPrefBlock::Outcome HandleScanPrefBlock::applyDsOnce(const QVariant &engineConfiguration)
{
    QString answerText;
    bool success = true;
    if (!sendToEngine(
            variantMapToJson({ { QStringLiteral("config"), engineConfiguration } }), PolicyName, &answerText, &success))
        return success ? Outcome::Done : Outcome::Failed;
    // The answer uses the key of the request, "config", and again holds the settings as JSON text
    // inside the JSON.
    const QVariantMap converted = objectOf(jsonToVariantMap(answerText).value(QStringLiteral("config")));
    QVariantMap document = readLatestDocument();
    QVariantList rules = sectionItems(document, RuleSection);
    for (QVariant &entry : rules)
        rewriteDsRule(entry, converted, 4376, QStringLiteral("policyName"));
    if (rules.isEmpty()) {
        VEK_LOG_DEBUG(4377, Category, "No scan preference needs to be handled. Quit", { "engineId", m_engineId });
        return Outcome::Done;
    }
    setSectionItems(document, RuleSection, rules);
    const QString text = variantMapToJson(document);
    VEK_LOG_DEBUG(4378, Category, "Handle scan preferences task successfully. Update cache and database",
        { "engineId", m_engineId }, { "configStr", text });
    // A restart from here repeats the engine request too, since the whole attempt is run again.
    if (latestDocumentChanged())
        return Outcome::PolicyChanged;
    if (storeDocument(document, text))
        return Outcome::Done;
    VEK_LOG_ERROR(4379, Category, "Failed to update new DS schema config", { "engineId", m_engineId });
    return Outcome::Failed;
}

// Serves both stages of convertDsOnce(); false means that the document was not stored, and the
// attempt ends as failed.
bool HandleScanPrefBlock::saveDs(const QVariantMap &document)
{
    if (!haveServices())
        return false;
    const QString text = variantMapToJson(document);
    VEK_LOG_DEBUG(4383, Category, "Handle scan preferences task successfully. Update cache and database",
        { "engineId", m_engineId }, { "configStr", text });
    if (storeDocument(document, text))
        return true;
    VEK_LOG_ERROR(4384, Category, "Failed to update new DS schema config", { "engineId", m_engineId });
    return false;
}

} // namespace vek::core
