/*
 * Appends one bool field to the end of the "process_info" page when the database mode is 2, and
 * otherwise returns the item unchanged. It does not look for an earlier copy of the field, so it
 * has to run once on a freshly built form.
 */
#include "core/schema/schemaworkflowdistributedarchivepreprocessor.h"

#include "core/schema/workflowform.h"

namespace vek::core {

using namespace workflowform;

namespace {

constexpr int MultiInstanceDbMode = 2;

QVariantMap distributedArchiveField()
{
    return { { QStringLiteral("type"), QStringLiteral("bool") },
        { QStringLiteral("display_name"),
            QStringLiteral("Load shared among Sentavia Core instances for archive processing") },
        { QStringLiteral("id"), QStringLiteral("distributed_archive") },
        { QStringLiteral("info"),
            QStringLiteral("Applicable to Veltrane deployment, nested files in archive could be processed in multiple "
                           "Sentavia Core instances, recommended when processing mostly big archive files.") } };
}

} // namespace

SchemaWorkflowDistributedArchivePreProcessor::SchemaWorkflowDistributedArchivePreProcessor(int dbMode)
    : m_dbMode(dbMode)
{
}

QVariantMap SchemaWorkflowDistributedArchivePreProcessor::process(const QVariantMap &item)
{
    if (m_dbMode != MultiInstanceDbMode || !item.contains(KeyWorkflowUi))
        return item;
    FormPage page(item, QStringLiteral("process_info"));
    // A page that lacks KeyFields is left alone, while a page whose list is present but empty does
    // get the field.
    if (!page.found() || !page.page().contains(KeyFields))
        return item;
    // The item is const and the page holds its own copy of the form, so the change is written into
    // this copy of the item.
    QVariantMap result = item;
    page.page().insert(KeyFields, page.fields() << distributedArchiveField());
    page.writeBack(&result);
    return result;
}

} // namespace vek::core
