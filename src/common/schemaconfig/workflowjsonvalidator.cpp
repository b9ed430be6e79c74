/*
 * Turns the field's value into a JSON object, loads a workflow configuration from it and validates
 * that, gathering the messages of either step into one list that decides the result.
 */
#include "common/schemaconfig/workflowjsonvalidator.h"

#include "common/base/exception.h"
#include "common/workflow/workflowconfigurationloader.h"
#include "common/workflow/workflowvalidator.h"

#include <QJsonObject>

namespace vek::schemaconfig {

WorkflowJsonValidator::~WorkflowJsonValidator() = default;

bool WorkflowJsonValidator::validate(const SchemaFieldsValidator::ValidationContext &context)
{
    QStringList errors;
    try {
        workflow::WorkflowConfigurationLoader loader;
        workflow::WorkflowConfiguration *configuration
            = loader.create(QJsonObject::fromVariantMap(context.value.toMap()));
        // Without a registry: the server's block types are not this check's business.
        workflow::WorkflowValidator validator(nullptr);
        errors = validator.validate(configuration);
    } catch (const Exception &e) {
        errors << e.message();
    }
    // Written on success too, when joining no messages clears whatever text was there before.
    if (context.error)
        *context.error = errors.join(QStringLiteral(", "));
    return errors.isEmpty();
}

} // namespace vek::schemaconfig
