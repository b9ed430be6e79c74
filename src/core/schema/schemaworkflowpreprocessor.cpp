/*
 * Has the rule feature build a form from the item's workflow and stores it under KeyWorkflowUi,
 * replacing any earlier form. Steps that edit form pages depend on this having run.
 */
#include "core/schema/schemaworkflowpreprocessor.h"

#include "common/rest/rulefeature.h"
#include "core/schema/workflowform.h"

namespace vek::core {

using namespace workflowform;

SchemaWorkflowPreProcessor::SchemaWorkflowPreProcessor(rest::RuleFeature *ruleFeature)
    : m_ruleFeature(ruleFeature)
{
}

QVariantMap SchemaWorkflowPreProcessor::process(const QVariantMap &item)
{
    QVariantList form;
    m_ruleFeature->buildWorkflowUi(item.value(KeyWorkflow).toMap(), &form);
    QVariantMap result = item;
    result.insert(KeyWorkflowUi, form);
    return result;
}

} // namespace vek::core
