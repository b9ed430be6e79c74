/*
 * Has a DLP engine convert the scan preferences in the stored configuration document and saves
 * what it answers. execute reads the block options, dispatch chooses by engine id, and
 * runConversion repeats an attempt while someone else changes the document. An attempt reads the
 * document, converts and saves the workflows, then does the same for the rules. m_latestText ties
 * the steps together: it holds the text last read or stored, and is compared with the database
 * before a save. haveServices must succeed before the service pointers are used.
 */
#include "core/agent/scanpref/handlescanprefblock.h"

#include "common/base/commonfunctions.h"
#include "common/base/serviceregistry.h"
#include "common/log/debugtext.h"
#include "common/log/log.h"
#include "common/schemaconfig/schemaconfig.h"
#include "common/schemaconfig/schemadb.h"
#include "common/workflow/workflowcontext.h"
#include "core/agent/coreenginekernel.h"
#include "core/agent/scanpref/scanprefdocument.h"
#include "core/scan/scanvocabulary.h"

#include <QStringList>

namespace vek::core {

using namespace scanpref;

namespace {

// Document keys carry this prefix and lose it on the way to the engine:
// "dlp.filescan.watermark.text" is sent as "watermark.text", and applyDlp puts the prefix back.
const QString DlpPrefix = QStringLiteral("dlp.filescan.");
const QString CertaintyThreshold = QStringLiteral("certainty_threshold");
const QString WatermarkText = QStringLiteral("watermark.text");
const QString RegexList = QStringLiteral("scan.regex.regexlist");

// These are compared with the number under "result" in the engine's answer, so they must keep
// their values. A missing "result" reads as 0, Success, and then depends on a readable "pref_out".
enum EngineResult { Success = 0, Failed = 1, Unchanged = 2, Mismatch = 3 };

// The DLP options that are settings of the core; from interface version 13 the engine owns the threshold.
QStringList nonPreferenceOptions(int engineInterfaceVersion)
{
    QStringList options = dlpNonPreferenceOptions();
    // At 13 the threshold is collected, sent and replaced like other preferences; at 12 the list
    // is used as it comes.
    if (engineInterfaceVersion >= 13)
        options.removeAll(CertaintyThreshold);
    return options;
}

bool isPreference(const QString &key, const QStringList &excluded)
{
    return key.startsWith(DlpPrefix) && !excluded.contains(key.mid(DlpPrefix.size()));
}

// Enters the preferences among the options under their short keys, replacing what is there.
void addPreferences(QVariantMap &preferences, const QVariantMap &options, const QStringList &excluded)
{
    for (auto it = options.cbegin(); it != options.cend(); ++it) {
        if (isPreference(it.key(), excluded))
            preferences.insert(it.key().mid(DlpPrefix.size()), it.value());
    }
}

// Gives every entry with an empty "name" the next "regex_<n>"; false when none needed one.
bool nameRegexEntries(QVariant &value)
{
    QVariantList entries = value.toList();
    int counter = 0;
    for (QVariant &entry : entries) {
        if (entry.typeId() != QMetaType::QVariantMap)
            continue;
        QVariantMap map = entry.toMap();
        // An entry without a "name" key is left as it is; only a present but empty name is filled.
        // The counter moves only for those, so the names "", "a", "" become "regex_1", "a",
        // "regex_2".
        if (!map.contains(QStringLiteral("name")) || !map.value(QStringLiteral("name")).toString().isEmpty())
            continue;
        map.insert(QStringLiteral("name"), QStringLiteral("regex_%1").arg(++counter));
        entry = map;
    }
    // Leaving value alone here also keeps a value that is not a list: it yields no entries, so it
    // is not replaced by an empty list.
    if (counter == 0)
        return false;
    value = entries;
    return true;
}

// The messages of one DLP stage.
struct DlpStage
{
    QString section;
    QString sectionField;
    quint64 callFailedId;
    quint64 failedId;
    quint64 unchangedId;
    bool logsRequest;
};

const DlpStage WorkflowStage { WorkflowSection, QStringLiteral("policyWorkflow"), 3746, 3747, 3748, false };
const DlpStage RuleStage { RuleSection, QStringLiteral("policyRule"), 4563, 4564, 4565, true };

// Only Apply lets the attempt go on to change the document; Unchanged ends it as done, Failed as
// failed.
enum class StageAnswer { Apply, Unchanged, Failed };

// Sends one section's preferences; on Apply, *result and *prefOut hold what the engine answered.
StageAnswer askDlpEngine(CoreEngineKernel *kernel, const QString &engineId, const QString &prefSchemaVersion,
    const QVariantMap &request, const DlpStage &stage, int *result, QString *prefOut)
{
    const QString prefIn = variantMapToJson(request);
    QVariantMap output;
    QString error;
    if (!kernel->handleScanPreferences(engineId, prefIn, prefSchemaVersion, ConversionTimeoutMs, &output, &error)) {
        VEK_LOG_ERROR(stage.callFailedId, Category,
            "Failed to receive result after sending task to handle scan preferences", { "engineId", engineId },
            { stage.sectionField, stage.section }, { "error", error });
        return StageAnswer::Failed;
    }
    *result = output.value(QStringLiteral("result")).toInt();
    *prefOut = output.value(QStringLiteral("pref_out")).toString();
    // Only a mismatch does without the answer; any other answer must be readable before it may replace values.
    const bool unreadable = *result != Unchanged && *result != Mismatch && !isObjectText(*prefOut);
    // Letting an unreadable answer through would lose settings, because applyDlp erases the old
    // preferences before it inserts the answered ones. A result outside the enum, such as 7, has
    // to pass the same test and is then applied like Success.
    if (*result == Failed || unreadable) {
        Log::LogParams fields { { "engineId", engineId }, { stage.sectionField, stage.section },
            { "error_msg", unreadable ? InvalidAnswer : output.value(QStringLiteral("error")).toString() } };
        if (stage.logsRequest)
            fields.append({ "prefIn", prefIn });
        VEK_LOG(Log::Error, stage.failedId, Category, "Failed to convert scan preferences", fields);
        return StageAnswer::Failed;
    }
    if (*result == Unchanged) {
        VEK_LOG_DEBUG(stage.unchangedId, Category, "Scan preferences are unchanged", { "engineId", engineId },
            { stage.sectionField, stage.section });
        return StageAnswer::Unchanged;
    }
    return StageAnswer::Apply;
}

} // namespace

// execute overwrites all four values with the block's options before it dispatches.
HandleScanPrefBlock::HandleScanPrefBlock(const QString &engineId, const QString &prefSchemaVersion,
    const QString &engineConfiguration, const int &engineInterfaceVersion, workflow::WorkflowContext *context)
    : BaseWorkflowBlock(context)
    , m_engineId(engineId)
    , m_prefSchemaVersion(prefSchemaVersion)
    , m_engineConfiguration(engineConfiguration)
    , m_engineInterfaceVersion(engineInterfaceVersion)
{
}

HandleScanPrefBlock::~HandleScanPrefBlock() = default;

bool HandleScanPrefBlock::execute()
{
    m_engineId = blockOptionValue(QStringLiteral("engine")).toString();
    m_prefSchemaVersion = blockOptionValue(QStringLiteral("prefschemaversion")).toString();
    m_engineConfiguration = blockOptionValue(QStringLiteral("engineconfig")).toString();
    m_engineInterfaceVersion = blockOptionValue(QStringLiteral("engineinterfaceversion")).toInt();
    return dispatch();
}

bool HandleScanPrefBlock::dispatch()
{
    if (m_engineId.startsWith(QLatin1String("dlp")))
        return convertDlp();
    if (m_engineId.startsWith(QLatin1String("ds")))
        return dispatchDs();
    // An engine of another kind has nothing to convert, so the block succeeds and the workflow is
    // not stopped by it.
    VEK_LOG_DEBUG(3741, Category, "Skip this engine since it does not support handling scan preferences",
        { "engineId", m_engineId });
    return true;
}

bool HandleScanPrefBlock::haveServices()
{
    // Without a context or registry the pointers keep their earlier values, and the check below
    // judges those.
    ServiceRegistry *registry = context() ? context()->serviceRegistry() : nullptr;
    if (registry) {
        m_schemaDb = registry->get<schemaconfig::SchemaDB>();
        m_schemaConfig = registry->get<schemaconfig::SchemaConfig>();
        m_kernel = registry->get<CoreEngineKernel>();
    }
    // Names just the first absent service, in this order; when several are absent the others show
    // up only after that one is there.
    const char *missing = !m_schemaDb ? "SchemaDB"
        : !m_schemaConfig             ? "SchemaConfig"
        : !m_kernel                   ? "CoreEngineKernel"
                                      : nullptr;
    if (!missing)
        return true;
    VEK_LOG_WARNING(3742, Category, "Service for handling scan preferences is missing", { "engineId", m_engineId },
        { "service", QString::fromLatin1(missing) });
    return false;
}

bool HandleScanPrefBlock::runConversion(const std::function<Outcome()> &attempt)
{
    if (!haveServices())
        return false;
    // The first run is not a restart, so there are at most MaxRestarts + 1 attempts: with a limit
    // of 3, changes found in attempts one to three start over and one found in the fourth gives
    // up.
    for (int restart = 1;; ++restart) {
        const Outcome outcome = attempt();
        if (outcome != Outcome::PolicyChanged)
            return outcome == Outcome::Done;
        if (restart > MaxRestarts) {
            VEK_LOG_WARNING(3745, Category, "Configuration keeps changing. Scan preferences are not handled",
                { "engineId", m_engineId });
            return false;
        }
        VEK_LOG_WARNING(3743, Category, "Configuration changed while handling scan preferences. Start over",
            { "engineId", m_engineId }, { "restart", QString::number(restart) });
    }
}

QVariantMap HandleScanPrefBlock::readLatestDocument()
{
    // The raw text is kept beside the parsed map because latestDocumentChanged compares texts, so
    // even a change of formatting counts as a change.
    m_latestText = m_schemaDb->getLatestConfig();
    return jsonToVariantMap(m_latestText);
}

bool HandleScanPrefBlock::latestDocumentChanged()
{
    return m_schemaDb->getLatestConfig() != m_latestText;
}

bool HandleScanPrefBlock::storeDocument(const QVariantMap &document, const QString &text)
{
    bool stored = false;
    m_schemaDb->save(text, &stored, false);
    if (!stored)
        return false;
    // Without this the next latestDocumentChanged would take our own save for a foreign change and
    // restart the conversion.
    m_latestText = text;
    // Loaded only once the save has succeeded. The rule stage depends on it, since
    // ruleWorkflowOptions reads the workflow from the schema configuration and not from the
    // document at hand.
    m_schemaConfig->loadNewConfigurationVariant(document);
    return true;
}

QVariantMap HandleScanPrefBlock::ruleWorkflowOptions(const QVariantMap &rule)
{
    return m_schemaConfig->getItem(QStringLiteral("workflow"), rule.value(QStringLiteral("workflow_id")).toULongLong())
        .value(OptionValues)
        .toMap();
}

bool HandleScanPrefBlock::convertDlp()
{
    // Lives outside the attempt so that it survives restarts; it stays unset until an attempt has
    // saved converted workflows.
    StoredWorkflows storedWorkflows;
    return runConversion([this, &storedWorkflows] { return convertDlpOnce(storedWorkflows); });
}

// One attempt in two stages with a save after each, because the rules are compared with their
// workflows' converted values, which must be stored and loaded by then.
HandleScanPrefBlock::Outcome HandleScanPrefBlock::convertDlpOnce(StoredWorkflows &storedWorkflows)
{
    const QStringList excluded = nonPreferenceOptions(m_engineInterfaceVersion);
    QVariantMap document = readLatestDocument();
    const QVariantList workflows = sectionItems(document, WorkflowSection);
    const QVariantList rules = sectionItems(document, RuleSection);

    // Both requests are built before anything is converted, so rules carry their workflows' old values; once the
    // workflows are stored converted, their old values are the ones kept from that attempt.
    QVariantMap ruleRequest;
    for (const QVariant &item : rules) {
        const QVariantMap rule = item.toMap();
        const QString workflowId = rule.value(QStringLiteral("workflow_id")).toString();
        const QVariantMap workflowOptions = storedWorkflows && storedWorkflows->contains(workflowId)
            ? storedWorkflows->value(workflowId)
            : ruleWorkflowOptions(rule);
        QVariantMap preferences;
        // The order lets the rule win over its workflow: with a = 1 and b = 2 in the workflow and
        // b = 3 in the rule, the request holds a = 1 and b = 3.
        addPreferences(preferences, workflowOptions, excluded);
        addPreferences(preferences, rule.value(OptionValues).toMap(), excluded);
        if (!preferences.isEmpty())
            ruleRequest.insert(rule.value(QStringLiteral("id")).toString(), preferences);
    }
    QVariantMap workflowRequest;
    for (const QVariant &item : workflows) {
        const QVariantMap workflow = item.toMap();
        QVariantMap preferences;
        addPreferences(preferences, workflow.value(OptionValues).toMap(), excluded);
        if (!preferences.isEmpty())
            workflowRequest.insert(workflow.value(QStringLiteral("id")).toString(), preferences);
    }

    // A restart after the workflows were stored must not send their converted values again.
    bool workflowStageDone = storedWorkflows.has_value();
    int result = Success;
    QString prefOut;
    if (!workflowStageDone && workflowRequest.isEmpty()) {
        VEK_LOG_DEBUG(3744, Category, "List of scan preferences is empty. Skip for this policy",
            { "engineId", m_engineId }, { "policyWorkflow", WorkflowSection });
    } else if (!workflowStageDone) {
        const StageAnswer answer = askDlpEngine(
            m_kernel, m_engineId, m_prefSchemaVersion, workflowRequest, WorkflowStage, &result, &prefOut);
        // An unchanged workflow section ends the whole conversion as done, without asking about
        // the rules; nothing has been written to the document at this point.
        if (answer != StageAnswer::Apply)
            return answer == StageAnswer::Failed ? Outcome::Failed : Outcome::Done;
        applyDlp(document, result, prefOut, WorkflowSection);
        // Checked after the engine call, which may take long, and right before saving, so that a
        // configuration stored in the meantime is not overwritten with one built from the older
        // text.
        if (latestDocumentChanged())
            return Outcome::PolicyChanged;
        if (!saveDlp(document))
            return Outcome::Failed;
        // workflows was copied from the document before applyDlp changed it, so it still has the
        // old options. They are kept only after a successful save, since their presence makes a
        // restart skip the workflow stage.
        storedWorkflows = optionsById(workflows);
        workflowStageDone = true;
    }

    if (ruleRequest.isEmpty()) {
        // Without rule preferences a finished workflow stage still goes on to the last check and
        // save; without either, nothing changed and there is nothing to save.
        if (!workflowStageDone) {
            VEK_LOG_DEBUG(3765, Category, "No scan preference needs to be handled. Quit", { "engineId", m_engineId });
            return Outcome::Done;
        }
    } else {
        const StageAnswer answer
            = askDlpEngine(m_kernel, m_engineId, m_prefSchemaVersion, ruleRequest, RuleStage, &result, &prefOut);
        // Whatever the answer about the rules, the workflows saved before stay converted in the
        // database.
        if (answer != StageAnswer::Apply)
            return answer == StageAnswer::Failed ? Outcome::Failed : Outcome::Done;
        applyDlp(document, result, prefOut, RuleSection);
    }
    // A change found here restarts with storedWorkflows already set if the workflows were saved,
    // so the next attempt sends only the rules.
    if (latestDocumentChanged())
        return Outcome::PolicyChanged;
    return saveDlp(document) ? Outcome::Done : Outcome::Failed;
}

bool HandleScanPrefBlock::applyDlp(QVariantMap &document, int result, const QString &prefOut, const QString &sectionKey)
{
    if (result == Mismatch) {
        VEK_LOG_DEBUG(3750, Category,
            "New DLP's schema does not match with old scan preferences. Clean up old scan preferences",
            { "engineId", m_engineId }, { "policyName", sectionKey });
        return cleanupDlp(document, sectionKey);
    }
    // Must be the same list that built the request: with a shorter one, options that were never
    // sent to the engine would be erased below.
    const QStringList excluded = nonPreferenceOptions(m_engineInterfaceVersion);
    const QVariantMap answer = jsonToVariantMap(prefOut);
    const bool isRuleSection = sectionKey == RuleSection;
    QVariantList items = sectionItems(document, sectionKey);
    for (QVariant &entry : items) {
        QVariantMap item = entry.toMap();
        const QString id = item.value(QStringLiteral("id")).toString();
        QVariantMap options = item.value(OptionValues).toMap();
        // Old preferences go first, so one that the engine no longer answers with disappears,
        // while core settings and keys without the prefix stay.
        for (auto it = options.begin(); it != options.end();) {
            if (isPreference(it.key(), excluded))
                it = options.erase(it);
            else
                ++it;
        }
        const QVariantMap converted = objectOf(answer.value(id));
        // After a workflow stage the schema engine serves the converted workflow.
        const QVariantMap workflowOptions = isRuleSection ? ruleWorkflowOptions(item) : QVariantMap();
        for (auto it = converted.cbegin(); it != converted.cend(); ++it) {
            QVariant value = it.value();
            if (it.key() == WatermarkText && value.toString().isEmpty())
                continue;
            // Naming has to precede the comparison below: the workflow's list was stored with
            // generated names, and an unnamed copy in the rule would look different.
            if (it.key() == RegexList)
                nameRegexEntries(value);
            const QString key = DlpPrefix + it.key();
            // The request merged the workflow's values into the rule, so equal ones are dropped
            // again to leave them inherited. With a = 1 in the workflow and an answer of a = 1 and
            // b = 4, the rule stores only b = 4.
            if (isRuleSection && workflowOptions.contains(key) && workflowOptions.value(key) == value)
                continue;
            options.insert(key, value);
        }
        VEK_LOG_DEBUG(3751, Category, "Option value after handling scan preferences", { "engineId", m_engineId },
            { "policyName", sectionKey }, { "id", id }, { "optionValues", Log::debugText(options) });
        // item and options are copies, so each level has to be written back, up to setSectionItems
        // for the document.
        item.insert(OptionValues, options);
        entry = item;
    }
    setSectionItems(document, sectionKey, items);
    return true;
}

bool HandleScanPrefBlock::cleanupDlp(QVariantMap &document, const QString &sectionKey)
{
    QVariantList items = sectionItems(document, sectionKey);
    for (QVariant &entry : items) {
        QVariantMap item = entry.toMap();
        QVariantMap options = item.value(OptionValues).toMap();
        for (auto it = options.begin(); it != options.end();) {
            const QString shortKey = it.key().mid(DlpPrefix.size());
            // Narrower than applyDlp: only the listed preference keys and an empty watermark text
            // are removed. A watermark text with content and other prefixed options stay.
            const bool legacy = it.key().startsWith(DlpPrefix)
                && (dlpPreferenceOptionKeys().contains(shortKey)
                    || (shortKey == WatermarkText && it.value().toString().isEmpty()));
            if (legacy)
                it = options.erase(it);
            else
                ++it;
        }
        item.insert(OptionValues, options);
        entry = item;
    }
    VEK_LOG_DEBUG(3752, Category, "Finish cleaning up old scan preferences of DLP", { "policyName", sectionKey },
        { "items", Log::debugText(items) });
    setSectionItems(document, sectionKey, items);
    return true;
}

bool HandleScanPrefBlock::saveDlp(const QVariantMap &document)
{
    // Looks the services up again before storing, as the engine call lies between this point and
    // the check in runConversion.
    if (!haveServices())
        return false;
    const QString text = variantMapToJson(document);
    VEK_LOG_DEBUG(
        3749, Category, "Handle scan preferences task successfully", { "engineId", m_engineId }, { "configStr", text });
    if (storeDocument(document, text))
        return true;
    VEK_LOG_DEBUG(4566, Category, "Failed to save config while handling Varnet DLP scan preference",
        { "engineId", m_engineId }, { "configStr", text });
    return false;
}

} // namespace vek::core
