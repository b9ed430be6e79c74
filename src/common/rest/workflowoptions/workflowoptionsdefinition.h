#pragma once

#include <QJsonObject>
#include <QSet>
#include <QString>

namespace vek::rest {

// The option types a workflow's "wf_options" may use, and those among them that nest "fields".
const QSet<QString> &workflowOptionTypes();
const QSet<QString> &workflowOptionContainerTypes();

bool isContainerOptionType(const QString &type);

// Returns when the definition's "wf_options" are acceptable; otherwise throws vek::Exception with the
// first fault met (top-level types first, then the options breadth-first). Changes nothing.
void checkWorkflowOptionsDefinition(const QJsonObject &definition);

} // namespace vek::rest
