#pragma once

#include "common/schemaconfig/schemafieldsvalidator.h"

#include <memory>
#include <unordered_map>

namespace vek::schemaconfig {

class OptionValidator;
class SchemaConfig;

// Field type "tabs": a map of workflow option values, checked against option definitions taken from
// the field definition, from another field of the item, or from an item the item refers to.
// Reports through the context's invalid and errors lists. Like every validator tree, one thread at a time.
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
    // The tree of the definitions, built once for each list of definitions the validator meets.
    OptionValidator *treeOf(const QVariantList &definitions);

    // A tree by the data of the definition list it was built from. The entry holds that data, so any
    // change to a list is made on a copy of its own: a list holding the same data has the same content.
    struct Tree
    {
        QVariantList definitions;
        std::unique_ptr<OptionValidator> validator;
    };

    QVariantMap m_definition;
    SchemaConfig *const *m_engine;
    // Read from the definition once.
    QString m_remoteType;
    QString m_remoteIdKey;
    QString m_remoteStore;
    QString m_schemaFrom;
    std::unordered_map<const QVariant *, Tree> m_trees;
    static constexpr std::size_t MinSweep = 64;
    std::size_t m_sweepAt = MinSweep;
};

} // namespace vek::schemaconfig
