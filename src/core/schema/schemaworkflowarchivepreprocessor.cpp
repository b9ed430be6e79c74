/*
 * Replaces the children of two password-retention elements in an item's form with field lists from
 * the status manager. Each setter takes a page out of the form, swaps the element's fields and
 * writes the page back. If the page or the element is absent, the form stays as it was. The form
 * must already be in the item, so this step belongs after the one that fills KeyWorkflowUi.
 */
#include "core/schema/schemaworkflowarchivepreprocessor.h"

#include "core/engine/corestatusmanager.h"
#include "core/schema/workflowenginepage.h"
#include "core/schema/workflowform.h"

namespace vek::core {

using namespace workflowform;

namespace {

// The "retain_password" element sits among the fields of the "ds" page's first field.
void setExtractionFields(QVariantMap *item, const QVariantList &archiveFields)
{
    FormPage page(*item, QStringLiteral("ds"));
    const QVariantList fields = page.fields();
    if (!page.found() || fields.isEmpty())
        return;
    QVariantMap first = fields.first().toMap();
    QVariantList firstFields = first.value(KeyFields).toList();
    if (!setFieldsOfElement(&firstFields, QStringLiteral("retain_password"), archiveFields))
        return;
    first.insert(KeyFields, firstFields);
    page.page().insert(KeyFields, QVariantList { first });
    page.writeBack(item);
}

// The "compression_retain_password" element sits directly among the "compression" page's fields.
void setCompressionFields(QVariantMap *item, const QVariantList &compressionFields)
{
    FormPage page(*item, QStringLiteral("compression"));
    if (!page.found())
        return;
    QVariantList fields = page.fields();
    // This changes only the local list. Both the insert into the page and writeBack are needed
    // before the item sees the change.
    if (!setFieldsOfElement(&fields, QStringLiteral("compression_retain_password"), compressionFields))
        return;
    page.page().insert(KeyFields, fields);
    page.writeBack(item);
}

} // namespace

// The pointer is used on every process call, so the status manager has to outlive this object.
SchemaWorkflowArchivePreProcessor::SchemaWorkflowArchivePreProcessor(CoreStatusManager *statusManager)
    : m_statusManager(statusManager)
{
}

QVariantMap SchemaWorkflowArchivePreProcessor::process(const QVariantMap &item)
{
    QVariantMap result = item;
    setExtractionFields(&result, m_statusManager->archivePageFields());
    setCompressionFields(&result, m_statusManager->compressionPageFields());
    return result;
}

} // namespace vek::core
