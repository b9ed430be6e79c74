/*
 * Holds two JSON literals as variant maps: a settings schema and a workflow definition that fits
 * its "definition" field. Each call parses its literal again through mapFromJson(), so a caller
 * can edit the map it gets, as schemaWithoutRuleType() does, without changing what the next caller
 * sees. A syntax error in a literal shows up as a failed expectation in the calling test, not at
 * compile time.
 */
#pragma once

#include "schematestutil.h"

namespace vek::test {

// A small policy schema: an orderable "rule" type whose options are checked against the options its
// workflow declares, a "workflow" type holding a workflow definition, and a settings page.
inline QVariantMap policySchema()
{
    // The "rule" page has to stay first in the group: schemaWithoutRuleType() drops it by
    // position. The ids nest into the keys of a document, so group "policy", page "rule" and list
    // "rule" give "policy.rule.rule".
    return mapFromJson(R"~({
      "version": 13,
      "product": {"id": "core", "display_name": "Core"},
      "config": {"engine_selector_values": {"values": ["e1", "e2"], "labels": ["E1", "E2"]}, "static": {"values": [1]}},
      "schema": [
        {"type": "pagegroup", "id": "policy", "display_name": "Policy", "fields": [
          {"type": "page", "id": "rule", "display_name": "Rules", "page_title": "Rules", "fields": [
            {"type": "crudlist", "id": "rule", "display_name": "Rules", "rest": "/rule",
             "configuration": {"orderable": true}, "columns": [{"from": "name"}],
             "fields": [{"type": "string", "id": "name"}, {"type": "number", "id": "workflow_id"},
                        {"type": "tabs", "id": "option_values", "lockable": true,
                         "schema_from": "workflow.option_fields",
                         "remote": {"type": "workflow", "mapping": {"id": "workflow_id"}, "store": "workflow"}}]}]},
          {"type": "page", "id": "workflow", "display_name": "Workflows", "page_title": "Workflows", "fields": [
            {"type": "crudlist", "id": "workflow", "display_name": "Workflows", "rest": "/workflow",
             "configuration": {}, "columns": [{"from": "name"}],
             "fields": [{"type": "string", "id": "name"}, {"type": "workflowjson", "id": "definition"},
                        {"type": "GENERATED", "id": "option_fields"}],
             "additional_fields": [{"type": "tabs", "id": "option_values", "schema_from": "option_fields"}]}]},
          {"type": "page", "id": "settings", "display_name": "Settings", "page_title": "Settings", "fields": [
            {"type": "crudpage", "id": "general", "fields": [{"type": "number", "id": "level", "min": 0, "max": 5}],
             "additional_fields": [{"type": "select", "id": "engine", "data_from": "$SCHEMA$.engine_selector_values"}]}]}
        ]}
      ]
    })~");
}

// A workflow definition that the workflow engine accepts.
inline QVariantMap validWorkflowDefinition()
{
    // One trigger and one block are enough here; the empty "transition" means that "start" leads
    // to no further block.
    return mapFromJson(
        R"~({"triggers": {"internal": "EVENT"}, "blocks": {"start": {"type": "Anything", "transition": {}}}})~");
}

} // namespace vek::test
