/*
 * Reads flags and pages from a workflow item. FormPage copies the form and one page when
 * constructed, and edits to the page reach an item only through writeBack.
 */
#include "core/schema/workflowform.h"

namespace vek::core::workflowform {

bool isMutable(const QVariantMap &item)
{
    // An item without the flag counts as mutable.
    return item.value(KeyMutable, true).toBool();
}

bool usesDefaultWorkflow(const QVariantMap &item)
{
    return item.value(KeyWorkflow).toMap().value(KeyDefault, false).toBool();
}

qsizetype indexOfId(const QVariantList &list, const QString &id)
{
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (list.at(i).toMap().value(KeyId).toString() == id)
            return i;
    }
    return -1;
}

FormPage::FormPage(const QVariantMap &item, const QString &pageKey)
    : m_form(item.value(KeyWorkflowUi).toList())
    , m_index(indexOfId(m_form, pageKey))
{
    if (m_index >= 0)
        m_page = m_form.at(m_index).toMap();
}

void FormPage::writeBack(QVariantMap *item)
{
    // Call this only when the page was found, since an index of -1 is out of range. The whole form
    // is put back, so form changes made to the item after construction are overwritten.
    m_form[m_index] = m_page;
    item->insert(KeyWorkflowUi, m_form);
}

} // namespace vek::core::workflowform
