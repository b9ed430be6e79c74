#pragma once

#include "core/engine/enginepreferencepage.h"

#include <QString>
#include <QVariantMap>

// The step shared by the engine-group pre-processors; internal to this folder.
namespace vek::core::workflowform {

// How the engine's fields join the fields of the page's first field.
enum class EngineFieldMerge {
    AfterExistingWithoutPlaceholder, // existing fields without "unavailabletext", then the engine's
    BeforeExisting, // the engine's fields, then the existing ones
    Replace, // the engine's fields alone
};

// Hangs the engine's fields into the page and, when optionKeyFormat is not empty, completes the
// option values from the engine's defaults. A page that is not enabled leaves the item as it is.
QVariantMap applyEnginePage(const QVariantMap &item, const EnginePreferencePage &enginePage, const QString &pageKey,
    EngineFieldMerge merge, const QString &optionKeyFormat);

// Sets the "fields" of the first element with the id elementId in the list, in place; false when the
// list has no such element.
bool setFieldsOfElement(QVariantList *list, const QString &elementId, const QVariantList &fields);

} // namespace vek::core::workflowform
