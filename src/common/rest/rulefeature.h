#pragma once

#include "common/rest/configfeature.h"
#include "common/rest/rule.h"

#include <QList>
#include <QVariant>

#include <shared_mutex>

namespace vek {
class ServiceRegistry;
}

namespace vek::schemaconfig {
class SchemaConfig;
}

namespace vek::rest {

// The feature of zones, rules and workflows. They live in the policy configuration of the schema engine,
// so the feature stores nothing: it lists rules with their zone and workflow, keeps the option data the
// engines publish, and builds a workflow's option form from its "wf_options" and that data.
class RuleFeature : public ConfigFeature
{
    Q_OBJECT

public:
    // The registry is not used.
    RuleFeature(ServiceRegistry *registry, schemaconfig::SchemaConfig *schemaConfig, QObject *parent = nullptr);
    ~RuleFeature() override;

    // Replaces the data published under the key; any thread.
    void setEngineConfigData(const QString &key, const QVariant &value);
    // Every rule item of the engine, with the zone and workflow it refers to (id 0 when there is none).
    QList<Rule> rules();
    Rule ruleFromItem(const QVariantMap &item);
    // The option form (its pages) of the workflow definition; any thread.
    void buildWorkflowUi(const QVariantMap &workflow, QVariantList *fields);

protected:
    QVariantMap getEntity(EntityType type, quint64 id) override;
    bool removeEntity(EntityType type, quint64 id, QString *error) override;
    QVariantList listEntities(EntityType type) override;
    quint64 addEntity(EntityType type, const QVariantMap &data, QString *error) override;
    bool updateEntity(EntityType type, quint64 id, const QVariantMap &data, QString *error) override;

private:
    schemaconfig::SchemaConfig *schemaConfig;
    QVariantMap engineData;
    // Non-recursive; the standard lock rather than Qt's, so that ThreadSanitizer sees the ordering it gives.
    mutable std::shared_mutex engineDataLock;
};

} // namespace vek::rest
