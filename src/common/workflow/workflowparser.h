#pragma once

#include <QJsonObject>
#include <QString>

namespace vek::workflow {

class WorkflowConfiguration;

// The parse shared by every way of loading a definition. Identical content (compared as compact JSON)
// is parsed once per process; the returned configuration is owned by that process-wide cache and lives
// until the process ends. Throws vek::Exception for a malformed definition; the name is left unset.
WorkflowConfiguration *parseWorkflowConfiguration(const QJsonObject &definition);

// Fill a configuration from the "triggers" and "blocks" members of a definition.
void readTriggers(const QJsonObject &definition, WorkflowConfiguration *configuration);
void readBlocks(const QJsonObject &definition, WorkflowConfiguration *configuration);

// The root object of a definition file (a file-system or a Qt resource path).
QJsonObject readDefinitionFile(const QString &path);

} // namespace vek::workflow
