/*
 * Moves "ds." names under "ds.filescan." and derives the switch "ds.filescan" from the convert,
 * compress and blacklist switches. The renaming comes first, because the blacklist switch is
 * recognised by its new name. Workflows are handled next and leave their switches and resulting
 * state in two hashes keyed by id. Rules come last: they combine their workflow's switches with
 * their own and store a state where it differs from the workflow's.
 */
#include "core/schema/coreschemaconfigupgrader9to10.h"

#include "common/base/commonfunctions.h"
#include "core/schema/coreschemaconfigupgraderdocument.h"

#include <QHash>
#include <QMap>

#include <algorithm>

namespace vek::core {

using namespace upgraderdocument;

namespace {

using Switches = QMap<QString, bool>;

const QString DsSwitch = QStringLiteral("ds.filescan");

bool isSwitchEntry(const QString &key, const QVariant &value)
{
    // Only a real boolean counts; a text "true" or a number is passed over.
    if (value.typeId() != QMetaType::Bool || !key.contains(QLatin1String("ds.")))
        return false;
    // The two group names may stand anywhere in the key, while the blacklist key must match in
    // full, so its sub-keys don't count. "ds.filescan" itself is not a switch entry, so a stored
    // state never feeds into the next one.
    return key.contains(QLatin1String("group.convert")) || key.contains(QLatin1String("group.compress"))
        || key == QLatin1String("ds.filescan.blacklist");
}

Switches switchesOf(const QVariantMap &options)
{
    Switches switches;
    for (auto entry = options.cbegin(); entry != options.cend(); ++entry) {
        if (isSwitchEntry(entry.key(), entry.value()))
            switches.insert(entry.key(), entry.value().toBool());
    }
    return switches;
}

bool anyOn(const Switches &switches)
{
    // No switches at all gives false.
    return std::any_of(switches.cbegin(), switches.cend(), [](bool on) { return on; });
}

// Every text of the document, keys and values alike, at any depth: stored documents of this version were
// converted so, and must stay comparable with them.
QVariantMap prefixDsOptions(const QVariantMap &document)
{
    QString json = variantMapToJson(document);
    // The quotation mark in the pattern ties the match to the start of a text: "ds.x" becomes
    // "ds.filescan.x", while "ads.x" stays. Running this twice would give
    // "ds.filescan.filescan.x".
    json.replace(QLatin1String("\"ds."), QLatin1String("\"ds.filescan."));
    // The replacement above misses these texts because of the "&" after the quotation mark.
    json.replace(QLatin1String("\"&ds."), QLatin1String("\"&ds.filescan."));
    return jsonToVariantMap(json);
}

} // namespace

QVariantMap CoreSchemaConfigUpgrader9to10::upgrade(QVariantMap &&document)
{
    QVariantMap result = prefixDsOptions(document);

    QHash<quint64, Switches> workflowSwitches;
    QHash<quint64, bool> workflowStates;
    // Must run before the rules are visited, as they look up both hashes filled here.
    rewriteItems(result, WorkflowSection, [&](QVariantMap &workflow) {
        QVariantMap options = mapOf(workflow.value(KeyOptionValues));
        const quint64 id = workflow.value(QStringLiteral("id")).toULongLong();
        const Switches switches = switchesOf(options);
        const bool state = anyOn(switches);
        workflowSwitches.insert(id, switches);
        workflowStates.insert(id, state);
        // Written for false as well, so a workflow ends up with an explicit state.
        options.insert(DsSwitch, state);
        workflow.insert(KeyOptionValues, options);
    });

    updateItems(result, RuleSection, [&](QVariantMap &rule) {
        QVariantMap options = mapOf(rule.value(KeyOptionValues));
        // A rule without a workflow id looks up 0. When no workflow has the id, it starts from no
        // switches and is compared with false below.
        const quint64 workflowId = rule.value(QStringLiteral("workflow_id")).toULongLong();
        // The rule's own switches override its workflow's; the others are inherited.
        Switches effective = workflowSwitches.value(workflowId);
        const Switches own = switchesOf(options);
        for (auto entry = own.cbegin(); entry != own.cend(); ++entry)
            effective.insert(entry.key(), entry.value());
        const bool state = anyOn(effective);
        // A rule that agrees with its workflow gets no switch of its own. If the workflow's one
        // switch is on and the rule turns it off, the states are true and false, and the rule
        // stores false.
        if (state == workflowStates.value(workflowId, false))
            return false;
        options.insert(DsSwitch, state);
        rule.insert(KeyOptionValues, options);
        return true;
    });
    return result;
}

} // namespace vek::core
