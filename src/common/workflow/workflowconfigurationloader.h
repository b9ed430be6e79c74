#pragma once

#include <QJsonObject>
#include <QMap>
#include <QReadWriteLock>
#include <QString>

namespace vek::workflow {

class WorkflowConfiguration;

// Turns definition files and in-memory definitions into configurations. The configurations belong to
// the process-wide content cache; the loader only remembers which one each path gave.
class WorkflowConfigurationLoader
{
public:
    WorkflowConfigurationLoader() = default;
    virtual ~WorkflowConfigurationLoader();

    // Never null; throws vek::Exception. A file changed after its first load is not read again.
    virtual WorkflowConfiguration *load(const QString &path);
    // Never null; names the configuration "workflow". Throws vek::Exception.
    virtual WorkflowConfiguration *create(const QJsonObject &definition);

private:
    Q_DISABLE_COPY(WorkflowConfigurationLoader)

    QMap<QString, WorkflowConfiguration *> m_byPath;
    QReadWriteLock m_lock; // guards m_byPath; never held while the content cache is locked
};

} // namespace vek::workflow
