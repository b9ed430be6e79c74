/*
 * Puts a workflow template read from a Qt resource into each item and gives the non-mutable items
 * fixed option values chosen by name. The resource is read in the constructor, and process only
 * copies the cached map. This has to run before the steps that read KeyWorkflow, such as the form
 * builder and the default-options step.
 */
#include "core/schema/schemadefaultworkflowpreprocessor.h"

#include "core/schema/defaultworkflowoptions.h"
#include "core/schema/workflowform.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace vek::core {

using namespace workflowform;

namespace {

QVariantMap readTemplate()
{
    QFile file(QStringLiteral(":/workflows/filescan_all.workflow"));
    // An unreadable resource or one that is not a JSON object gives an empty template.
    if (!file.open(QIODevice::ReadOnly))
        return QVariantMap();
    return QJsonDocument::fromJson(file.readAll()).object().toVariantMap();
}

QVariantMap withFilter(const QVariantList &filter)
{
    // The first insert detaches this copy, so the shared defaults keep the switch at false and its
    // filter empty.
    QVariantMap options = DefaultWorkflowOptions();
    options.insert(QStringLiteral("whitelist.whitelist_filetype"), true);
    options.insert(QStringLiteral("whitelist.whitelist_filetype.filter_scan_files"), filter);
    return options;
}

} // namespace

SchemaDefaultWorkflowPreProcessor::SchemaDefaultWorkflowPreProcessor()
    : m_template(readTemplate())
{
}

QVariantMap SchemaDefaultWorkflowPreProcessor::process(const QVariantMap &item)
{
    QVariantMap result = item;
    result.insert(KeyWorkflow, m_template);
    if (isMutable(item))
        return result;

    // A built-in template's own option values are replaced, not merged.
    const QString name = item.value(KeyName).toString();
    // The comparison is case-sensitive. A non-mutable item with any other name keeps the option
    // values it came with.
    if (name == WorkflowTemplateDefault)
        result.insert(KeyOptionValues, DefaultWorkflowOptions());
    else if (name == WorkflowTemplateSkipImages)
        result.insert(KeyOptionValues, withFilter(SkipImagesFileTypeFilter()));
    else if (name == WorkflowTemplateExecutablesOnly)
        result.insert(KeyOptionValues, withFilter(ExecutablesOnlyFileTypeFilter()));
    return result;
}

} // namespace vek::core
