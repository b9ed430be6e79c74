/*
 * Checks a parsed configuration without running it and collects readable messages instead of
 * stopping at the first problem. One call clears the old messages, then looks at block types and
 * options if there is a registry, and after that at transitions, the start block, reachability,
 * the REST trigger and session validation. Checks that depend on something an earlier one reports
 * as missing skip it, so one mistake is not reported twice. REST triggers already seen are kept
 * between calls, which lets one validator find duplicates across several configurations.
 */
#include "common/workflow/workflowvalidator.h"

#include "common/workflow/baseworkflowblock.h"
#include "common/workflow/workflowconfiguration.h"
#include "common/workflow/workflowcontext.h"

#include <QQueue>
#include <QRegularExpression>

#include <memory>

namespace vek::workflow {

namespace {

const QString StartBlock = QStringLiteral("start");

// Targets of a block in the order the walk follows them: expressions, default, error.
QStringList targetsOf(const BlockConfig &block)
{
    // The list may hold empty strings and repeats; the walk filters both.
    QStringList targets = block.transitions.values();
    targets << block.defaultTarget << block.errorTarget;
    return targets;
}

} // namespace

WorkflowValidator::WorkflowValidator(const BlockRegistry *blockRegistry)
    : m_blockRegistry(blockRegistry)
{
}

WorkflowValidator::~WorkflowValidator() = default;

// The returned reference is to the member list, so the next call overwrites it. Validating the
// same configuration twice with one validator reports its REST trigger as duplicated.
const QStringList &WorkflowValidator::validate(const WorkflowConfiguration *configuration)
{
    m_errors.clear();
    // Set before the checks because they and addError() read it; the configuration is only
    // borrowed for the call.
    m_configuration = configuration;
    if (m_blockRegistry) {
        checkBlocksAvailable();
        checkBlockOptions();
    }
    checkTransitions();
    checkStart();
    checkReachability();
    checkRestTrigger();
    checkSessionValidation();
    return m_errors;
}

void WorkflowValidator::addError(const QString &message)
{
    // Both values go into one arg() call, so a "%1" inside the name or the message is not replaced
    // in turn.
    m_errors << QStringLiteral("%1: %2").arg(m_configuration->name(), message);
}

void WorkflowValidator::checkBlocksAvailable()
{
    for (const BlockConfig *block : m_configuration->blocks()) {
        if (!m_blockRegistry->contains(block->type))
            addError(QStringLiteral("WorkflowBlock not available '%1'").arg(block->type));
    }
}

void WorkflowValidator::checkBlockOptions()
{
    // A bare context, enough to create blocks and ask for their option definitions; it outlives
    // each block made with it.
    WorkflowContext context;
    for (const BlockConfig *config : m_configuration->blocks()) {
        const auto entry = m_blockRegistry->constFind(config->type);
        // Unknown types are reported by the type check.
        if (entry == m_blockRegistry->cend() || !*entry)
            continue;
        const std::unique_ptr<BaseWorkflowBlock> block((*entry)(&context));
        const QMap<QString, BlockOption> definitions = block->optionDefinitions();
        // Only unknown names are excused for such a block; its required options and the values of
        // its defined ones are still checked.
        if (!block->acceptsUndefinedOptions()) {
            for (auto it = config->options.cbegin(); it != config->options.cend(); ++it) {
                if (!definitions.contains(it.key()))
                    addError(
                        QStringLiteral("Not allowed option '%1' is given for block '%2'").arg(it.key(), config->type));
            }
        }
        for (auto it = definitions.cbegin(); it != definitions.cend(); ++it) {
            // Zero in optional marks the option as required. Only its presence is tested here; the
            // next loop judges its value.
            if (it->optional == 0 && !config->options.contains(it.key()))
                addError(QStringLiteral("Required option '%1' is missing for block '%2'").arg(it.key(), config->type));
        }
        for (auto it = definitions.cbegin(); it != definitions.cend(); ++it) {
            const auto given = config->options.constFind(it.key());
            if (given == config->options.cend())
                continue;
            // One accepted form is enough. An option that allows only references rejects a literal
            // even of the right type, and one that allows both takes either.
            const bool asReference
                = (it->valueFlags & BlockOption::Reference) && BaseWorkflowBlock::isReference(*given);
            const bool asLiteral
                = (it->valueFlags & BlockOption::Literal) && BaseWorkflowBlock::isValidType(*given, it->types);
            if (!asReference && !asLiteral)
                addError(QStringLiteral("Value for option '%1' is invalid for block '%2'").arg(it.key(), config->type));
        }
    }
}

void WorkflowValidator::checkTransitions()
{
    const auto &blocks = m_configuration->blocks();
    const QString message = QStringLiteral("WorkflowBlock transition not available from '%1' to '%2'");
    for (auto it = blocks.begin(); it != blocks.end(); ++it) {
        const BlockConfig &block = *it.value();
        for (const QString &target : block.transitions) {
            // An empty target is allowed and means there is no block to look up.
            if (!target.isEmpty() && !blocks.contains(target))
                addError(message.arg(it.key(), target));
        }
        // Here the message names the kind of transition, not the target: block "a" with the
        // unknown default "x" gives "from 'a' to 'default'".
        if (!block.defaultTarget.isEmpty() && !blocks.contains(block.defaultTarget))
            addError(message.arg(it.key(), QStringLiteral("default")));
        if (!block.errorTarget.isEmpty() && !blocks.contains(block.errorTarget))
            addError(message.arg(it.key(), QStringLiteral("error")));
    }
}

void WorkflowValidator::checkStart()
{
    if (!m_configuration->blocks().contains(StartBlock))
        addError(QStringLiteral("Workflow doesn't have a 'start' item"));
}

// A breadth-first walk from the start block that counts the blocks it never meets. Without a start
// block there is nowhere to begin, and checkStart() has reported that.
void WorkflowValidator::checkReachability()
{
    const auto &blocks = m_configuration->blocks();
    if (!blocks.contains(StartBlock))
        return;
    QSet<QString> visited { StartBlock };
    QQueue<QString> queue;
    queue.enqueue(StartBlock);
    while (!queue.isEmpty()) {
        const BlockConfig *block = blocks.value(queue.dequeue());
        for (const QString &target : targetsOf(*block)) {
            // Only existing blocks are queued, so the lookup above never gives null, and marking
            // them as visited on queueing makes loops end.
            if (target.isEmpty() || !blocks.contains(target) || visited.contains(target))
                continue;
            visited.insert(target);
            queue.enqueue(target);
        }
    }
    // With blocks start, a and b, and transitions only between start and a, visited holds 2 of 3,
    // so 1 is reported.
    const qsizetype unreachable = blocks.size() - visited.size();
    if (unreachable != 0)
        addError(QStringLiteral("Can not reach %1 block(s) in workflow.").arg(unreachable));
}

void WorkflowValidator::checkRestTrigger()
{
    const QString &method = m_configuration->method();
    const QString &url = m_configuration->url();
    // Both empty is fine, since a workflow need not have a REST trigger; exactly one empty is an
    // error.
    if (method.isEmpty() != url.isEmpty())
        addError(QStringLiteral("REST trigger url and method should mutually exist or not."));
    if (!url.isEmpty()) {
        // The method is part of the key, so GET and POST on the same URL do not clash. URLs are
        // compared as text, not by what their patterns match.
        const QString key = QStringLiteral("%1 %2").arg(method, url);
        if (m_seenRestTriggers.contains(key))
            addError(QStringLiteral("Duplicated REST trigger: %1").arg(key));
        else
            m_seenRestTriggers.insert(key);
    }
    // An empty URL becomes "^$", which is valid, so a workflow without a REST trigger passes.
    if (!QRegularExpression(QStringLiteral("^%1$").arg(url)).isValid())
        addError(QStringLiteral("REST trigger URL: '%1' is not a valid regular expression.").arg(url));
}

void WorkflowValidator::checkSessionValidation()
{
    // Applies only to restricted workflows with a URL; for these the very first block must be the
    // session check.
    if (m_configuration->url().isEmpty() || !m_configuration->restricted())
        return;
    // Without a start block there is nothing to compare; the missing block is already reported.
    const BlockConfig *start = m_configuration->block(StartBlock);
    if (start && start->type != QLatin1String("ValidateSession"))
        addError(QStringLiteral("REST triggered workflow should validate the session"));
}

} // namespace vek::workflow
