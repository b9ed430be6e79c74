/*
 * Hangs engine-supplied fields under the first field of a form page and completes option values
 * from the engine's defaults. The two parts are independent: if the page is missing from the form,
 * the defaults are still filled in. Form changes are made on copies and reach the item through
 * FormPage::writeBack.
 */
#include "core/schema/workflowenginepage.h"

#include "core/schema/workflowform.h"

namespace vek::core::workflowform {

namespace {

QVariantList merged(const QVariantList &existing, const QVariantList &engineFields, EngineFieldMerge merge)
{
    switch (merge) {
    case EngineFieldMerge::AfterExistingWithoutPlaceholder: {
        QVariantList result;
        // Only an exact id match is dropped. A field without an id reads as an empty string and
        // stays.
        for (const QVariant &field : existing) {
            if (field.toMap().value(KeyId).toString() != QLatin1String("unavailabletext"))
                result << field;
        }
        return result + engineFields;
    }
    case EngineFieldMerge::BeforeExisting:
        return engineFields + existing;
    case EngineFieldMerge::Replace:
        break;
    }
    // Replace breaks out of the switch and ends here. Without a default label, the compiler can
    // warn when a new enumerator is not handled.
    return engineFields;
}

void mergeIntoFirstField(
    QVariantMap *item, const QString &pageKey, const QVariantList &engineFields, EngineFieldMerge merge)
{
    FormPage page(*item, pageKey);
    const QVariantList fields = page.fields();
    // A page without fields has no first field to hang the engine's fields into.
    if (!page.found() || fields.isEmpty())
        return;
    QVariantMap first = fields.first().toMap();
    // A first field that has no KeyFields yet reads as an empty list and gains the key here.
    first.insert(KeyFields, merged(first.value(KeyFields).toList(), engineFields, merge));
    page.page().insert(KeyFields, QVariantList { first });
    page.writeBack(item);
}

} // namespace

QVariantMap applyEnginePage(const QVariantMap &item, const EnginePreferencePage &enginePage, const QString &pageKey,
    EngineFieldMerge merge, const QString &optionKeyFormat)
{
    if (!enginePage.enabled)
        return item;
    QVariantMap result = item;
    // With no engine fields the page is not touched at all. Otherwise Replace would empty the
    // first field, and the placeholder would vanish with nothing to take its place.
    if (!enginePage.fields.isEmpty())
        mergeIntoFirstField(&result, pageKey, enginePage.fields, merge);
    if (!optionKeyFormat.isEmpty() && !enginePage.defaults.isEmpty()) {
        QVariantMap values = result.value(KeyOptionValues).toMap();
        for (auto it = enginePage.defaults.constBegin(); it != enginePage.defaults.constEnd(); ++it) {
            // For example, "dlp.filescan.%1" with the engine key "timeout" gives
            // "dlp.filescan.timeout".
            const QString key = optionKeyFormat.arg(it.key());
            if (!values.contains(key))
                values.insert(key, it.value());
        }
        result.insert(KeyOptionValues, values);
    }
    return result;
}

bool setFieldsOfElement(QVariantList *list, const QString &elementId, const QVariantList &fields)
{
    const qsizetype index = indexOfId(*list, elementId);
    if (index < 0)
        return false;
    // The list holds variants, so the map is copied out, changed and assigned back to its index.
    QVariantMap element = list->at(index).toMap();
    element.insert(KeyFields, fields);
    (*list)[index] = element;
    return true;
}

} // namespace vek::core::workflowform
