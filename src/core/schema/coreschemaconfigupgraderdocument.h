#pragma once

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <functional>

// How every upgrade step reads the stored policy document: a part that is missing or of another type
// reads as empty, so a damaged document is carried forward instead of ending the load.
namespace vek::core::upgraderdocument {

extern const QString KeyConfig;
extern const QString KeyItems;
extern const QString KeyOrder;
extern const QString KeyOptionValues;
extern const QString RuleSection;
extern const QString ZoneSection;
extern const QString WorkflowSection;

// The value when it is a map, else an empty map.
QVariantMap mapOf(const QVariant &value);
// The value when it is a list, else an empty list.
QVariantList listOf(const QVariant &value);

// Calls convert on every element of the section's "items", read as a map. An element for which convert
// answers true is replaced by the map; the others stay exactly as they were. The items, the section and
// "config" are written back also when the list is empty, so a missing section comes out with empty items.
void updateItems(QVariantMap &document, const QString &section, const std::function<bool(QVariantMap &item)> &convert);

// updateItems with every element replaced.
void rewriteItems(QVariantMap &document, const QString &section, const std::function<void(QVariantMap &item)> &convert);

// rewriteItems that converts each item's "option_values", read as a map.
void rewriteOptionValues(
    QVariantMap &document, const QString &section, const std::function<QVariantMap(const QVariantMap &)> &convert);

} // namespace vek::core::upgraderdocument
