#include "common/schemaconfig/workflowoptionsvalidator.h"

#include "common/base/exception.h"
#include "common/schemaconfig/optionvalidator.h"
#include "common/schemaconfig/schemaconfig.h"

#include <memory>

namespace vek::schemaconfig {

WorkflowOptionsValidator::WorkflowOptionsValidator(const QVariantMap &definition, SchemaConfig *const *engine)
    : m_definition(definition)
    , m_engine(engine)
{
}

WorkflowOptionsValidator::~WorkflowOptionsValidator() = default;

bool WorkflowOptionsValidator::validate(const SchemaFieldsValidator::ValidationContext &context)
{
    try {
        if (m_definition.value(QStringLiteral("lockable")).toBool())
            return validateRemote(context);
        const QString name = m_definition.value(QStringLiteral("schema_from")).toString();
        const QVariantList definitions = name.isEmpty() ? m_definition.value(QStringLiteral("fields")).toList()
                                                        : context.item.value(name).toList();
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
    const QVariantMap remote = m_definition.value(QStringLiteral("remote")).toMap();
    const QString type = remote.value(QStringLiteral("type")).toString();
    const QString idKey = remote.value(QStringLiteral("mapping")).toMap().value(QStringLiteral("id")).toString();
    const QString store = remote.value(QStringLiteral("store")).toString();
    const quint64 id = context.item.value(idKey).toULongLong();

    // In the configuration being validated: a document being loaded brings the items its items refer to.
    const QVariantMap referenced = context.source ? (*m_engine)->getItemOrDefault(context.source, type, id)
                                                  : (*m_engine)->getItemOrDefault(type, id);
    if (referenced.isEmpty())
        return true;

    QVariantMap withReferenced = values;
    withReferenced.insert(store, referenced);
    QVariant current = withReferenced;
    const QStringList parts = m_definition.value(QStringLiteral("schema_from")).toString().split(QLatin1Char('.'));
    for (const QString &part : parts)
        current = current.toMap().value(part);
    return checkOptions(context, current.toList());
}

bool WorkflowOptionsValidator::checkOptions(
    const SchemaFieldsValidator::ValidationContext &context, const QVariantList &definitions)
{
    const std::unique_ptr<OptionValidator> tree(SchemaFieldsValidator::createValidator(definitions));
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

} // namespace vek::schemaconfig
