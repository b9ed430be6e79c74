#pragma once

#include "common/schemaconfig/schemaconfig.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <memory>

namespace vek::test {

// A policy schema with rules and the zones and workflows they refer to; a rule's certificate option may
// hold any value, null among them. With role lists, every rule carries "scan_allowed" and "result_allowed".
inline QVariantMap rulePolicySchema(bool withRoleLists = false)
{
    const char *const roleLists = withRoleLists
        ? R"(, {"type": "GENERATED", "id": "scan_allowed"}, {"type": "GENERATED", "id": "result_allowed"})"
        : "";
    return QJsonDocument::fromJson(QString(R"~({
      "version": 13, "product": {"id": "core", "display_name": "Core"}, "config": {},
      "schema": [{"type": "pagegroup", "id": "policy", "display_name": "Policy", "fields": [
        {"type": "page", "id": "rule", "display_name": "Rules", "page_title": "Rules", "fields": [
          {"type": "crudlist", "id": "rule", "display_name": "Rules", "rest": "/rule",
           "configuration": {"orderable": true}, "columns": [{"from": "name"}],
           "fields": [{"type": "string", "id": "name"}, {"type": "number", "id": "zone_id"},
                      {"type": "number", "id": "workflow_id"},
                      {"type": "GENERATED", "id": "allow_cert"}, {"type": "GENERATED", "id": "allow_cert.cert"}%1]}]},
        {"type": "page", "id": "zone", "display_name": "Zones", "page_title": "Zones", "fields": [
          {"type": "crudlist", "id": "zone", "display_name": "Zones", "rest": "/zone", "configuration": {},
           "columns": [{"from": "name"}],
           "fields": [{"type": "string", "id": "name"}, {"type": "stringlist", "id": "networks"}]}]},
        {"type": "page", "id": "workflow", "display_name": "Workflows", "page_title": "Workflows", "fields": [
          {"type": "crudlist", "id": "workflow", "display_name": "Workflows", "rest": "/workflow",
           "configuration": {}, "columns": [{"from": "name"}], "fields": [{"type": "string", "id": "name"}]}]}]}]})~")
                                       .arg(QLatin1String(roleLists))
                                       .toUtf8())
        .object()
        .toVariantMap();
}

// A loaded engine over the schema above with the rule items given as JSON (an array, in their order),
// one zone (id 1, "Office") and one workflow (id 1, "Files").
inline std::unique_ptr<schemaconfig::SchemaConfig> rulePolicyEngine(const char *rules, bool withRoleLists = false)
{
    QVariantMap config;
    const QVariantList items = QJsonDocument::fromJson(rules).array().toVariantList();
    QVariantList order;
    for (const QVariant &item : items)
        order << item.toMap().value("id");
    config.insert("policy.rule.rule", QVariantMap { { "items", items }, { "order", order } });
    config.insert("policy.zone.zone",
        QJsonDocument::fromJson(
            R"({"items": [{"id": 1, "active": true, "name": "Office", "networks": ["10.0.0.0/8"]}]})")
            .object()
            .toVariantMap());
    config.insert("policy.workflow.workflow",
        QJsonDocument::fromJson(R"({"items": [{"id": 1, "active": true, "name": "Files"}]})").object().toVariantMap());
    const QVariantMap document { { "schema-version", 13.0 }, { "config", config } };
    auto engine = std::make_unique<schemaconfig::SchemaConfig>(rulePolicySchema(withRoleLists), document, nullptr);
    EXPECT_TRUE(engine->loadNewConfigurationVariant_slot(document));
    return engine;
}

} // namespace vek::test
