#pragma once

#include "common/workflow/workflowconfigurationloader.h"

#include <QJsonObject>
#include <QMap>
#include <QMutex>
#include <QString>

namespace vek::test {

// A loader whose "files" are JSON texts held in memory, so tests can name definitions by any path
// (":/workflows/..." included). Paths are fixed before the loader is shared between threads.
class MemoryWorkflowLoader : public workflow::WorkflowConfigurationLoader
{
public:
    // The text must be a JSON object.
    void add(const QString &path, const QByteArray &json);

    // Throws vek::Exception for a path that was not added; counts every call.
    workflow::WorkflowConfiguration *load(const QString &path) override;
    int loadCount(const QString &path) const;

private:
    QMap<QString, QJsonObject> m_definitions;
    QMap<QString, int> m_loads;
    mutable QMutex m_mutex; // guards m_loads
};

} // namespace vek::test
