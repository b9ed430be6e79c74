#pragma once

#include "common/schemaconfig/schemafieldsvalidator.h"

namespace vek::schemaconfig {

// Field type "workflowjson": the value must be a workflow definition that loads and is consistent.
// Reports the workflow engine's messages through the context's error.
class WorkflowJsonValidator : public SchemaFieldsValidator::FieldValidator
{
public:
    ~WorkflowJsonValidator() override;
    bool validate(const SchemaFieldsValidator::ValidationContext &context) override;
};

} // namespace vek::schemaconfig
