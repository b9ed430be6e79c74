#pragma once

#include <QHash>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

// The parts of a policy document that the scan-preference conversion reads and writes.
namespace vek::core::scanpref {

inline const QString WorkflowSection = QStringLiteral("policy.workflow.workflow");
inline const QString RuleSection = QStringLiteral("policy.rule.rule");
inline const QString Category = QStringLiteral("core.workflow");
inline const QString OptionValues = QStringLiteral("option_values");
// The error text of an answer whose converted values cannot be read.
inline const QString InvalidAnswer = QStringLiteral("Invalid conversion answer");
// Engine-kernel time-out of one conversion request.
constexpr quint64 ConversionTimeoutMs = 120000;

QVariantList sectionItems(const QVariantMap &document, const QString &sectionKey);
// Writes the items back through the section and "config" into the document.
void setSectionItems(QVariantMap &document, const QString &sectionKey, const QVariantList &items);
// The option values of each item, by its id as text; of two items with one id, the first.
QHash<QString, QVariantMap> optionsById(const QVariantList &items);
// A JSON object text; anything else (no JSON, another kind, nothing) is an empty map.
QVariantMap objectOf(const QVariant &text);
bool isObjectText(const QString &text);

} // namespace vek::core::scanpref
