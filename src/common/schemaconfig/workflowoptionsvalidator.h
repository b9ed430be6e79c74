#pragma once

#include "common/schemaconfig/schemafieldsvalidator.h"

namespace vek::schemaconfig {

class SchemaConfig;

// Field type "tabs": a map of workflow option values, checked against option definitions taken from
// the field definition, from another field of the item, or from an item the item refers to.
// Reports through the context's invalid and errors lists.
class WorkflowOptionsValidator : public SchemaFieldsValidator::FieldValidator
{
public:
    // engine points at the engine member of the Config this validator was made for, so that the
    // validator follows the Config when another engine takes it over.
    WorkflowOptionsValidator(const QVariantMap &definition, SchemaConfig *const *engine);
    ~WorkflowOptionsValidator() override;
    bool validate(const SchemaFieldsValidator::ValidationContext &context) override;

private:
    bool validateRemote(const SchemaFieldsValidator::ValidationContext &context);
    bool checkOptions(const SchemaFieldsValidator::ValidationContext &context, const QVariantList &definitions);

    QVariantMap m_definition;
    SchemaConfig *const *m_engine;
};

} // namespace vek::schemaconfig
