#include "common/schemaconfig/workflowoptionsvalidator.h"

#include "common/base/exception.h"
#include "common/schemaconfig/optionvalidator.h"
#include "common/schemaconfig/schemaconfig.h"

#include <algorithm>
#include <iterator>

namespace vek::schemaconfig {

WorkflowOptionsValidator::WorkflowOptionsValidator(const QVariantMap &definition, SchemaConfig *const *engine)
    : m_definition(definition)
    , m_engine(engine)
{
    const QVariantMap remote = m_definition.value(QStringLiteral("remote")).toMap();
    m_remoteType = remote.value(QStringLiteral("type")).toString();
    m_remoteIdKey = remote.value(QStringLiteral("mapping")).toMap().value(QStringLiteral("id")).toString();
    m_remoteStore = remote.value(QStringLiteral("store")).toString();
    m_schemaFrom = m_definition.value(QStringLiteral("schema_from")).toString();
}

WorkflowOptionsValidator::~WorkflowOptionsValidator() = default;

bool WorkflowOptionsValidator::validate(const SchemaFieldsValidator::ValidationContext &context)
{
    try {
        if (m_definition.value(QStringLiteral("lockable")).toBool())
            return validateRemote(context);
        const QVariantList definitions = m_schemaFrom.isEmpty() ? m_definition.value(QStringLiteral("fields")).toList()
                                                                : context.item.value(m_schemaFrom).toList();
        return checkOptions(context, definitions);
    } catch (const Exception &) {
        // A malformed option definition refuses the value; the field id alone names the fault.
        return false;
    }
}

bool WorkflowOptionsValidator::validateRemote(const SchemaFieldsValidator::ValidationContext &context)
{
    const QVariantMap values = context.value.toMap();
    if (values.isEmpty())
        return true;
    const quint64 id = context.item.value(m_remoteIdKey).toULongLong();

    // In the configuration being validated: a document being loaded brings the items its items refer to.
    const QVariantMap referenced = context.source ? (*m_engine)->getItemOrDefault(context.source, m_remoteType, id)
                                                  : (*m_engine)->getItemOrDefault(m_remoteType, id);
    if (referenced.isEmpty())
        return true;

    // The path starts in the values, with the referenced item standing under the store's name.
    const QStringList parts = m_schemaFrom.split(QLatin1Char('.'));
    QVariant current = parts.first() == m_remoteStore ? QVariant(referenced) : values.value(parts.first());
    for (qsizetype i = 1; i < parts.size(); ++i)
        current = current.toMap().value(parts.at(i));
    return checkOptions(context, current.toList());
}

bool WorkflowOptionsValidator::checkOptions(
    const SchemaFieldsValidator::ValidationContext &context, const QVariantList &definitions)
{
    OptionValidator *const tree = treeOf(definitions);
    if (!tree)
        return true;
    QString text;
    QVariantList invalid;
    SchemaFieldsValidator::ValidationContext optionContext = context;
    optionContext.error = &text;
    optionContext.invalid = &invalid;
    const bool ok = tree->validate(optionContext, SchemaFieldsValidator::ExtraAllowed);
    if (context.invalid && !invalid.isEmpty())
        context.invalid->append(QVariant(invalid));
    return ok;
}

OptionValidator *WorkflowOptionsValidator::treeOf(const QVariantList &definitions)
{
    if (definitions.isEmpty())
        return nullptr;
    const auto found = m_trees.find(definitions.constData());
    if (found != m_trees.end() && found->second.definitions.size() == definitions.size())
        return found->second.validator.get();

    std::unique_ptr<OptionValidator> tree(SchemaFieldsValidator::createValidator(definitions));
    // Each workflow brings definitions of its own. Those only this validator still holds are let go
    // whenever the trees have doubled, so that they stay within twice the lists in use.
    if (m_trees.size() >= m_sweepAt) {
        for (auto it = m_trees.begin(); it != m_trees.end();)
            it = it->second.definitions.isDetached() ? m_trees.erase(it) : std::next(it);
        m_sweepAt = std::max<std::size_t>(MinSweep, 2 * m_trees.size());
    }
    Tree &entry = m_trees[definitions.constData()];
    entry.definitions = definitions;
    entry.validator = std::move(tree);
    return entry.validator.get();
}

} // namespace vek::schemaconfig
