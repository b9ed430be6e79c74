/*
 * Answers known paths from a map under a read lock, and otherwise reads and parses the file with
 * no lock held before storing the result under the write lock.
 */
#include "common/workflow/workflowconfigurationloader.h"

#include "common/log/log.h"
#include "common/workflow/workflowconfiguration.h"
#include "common/workflow/workflowparser.h"

#include <QReadLocker>
#include <QWriteLocker>

namespace vek::workflow {

WorkflowConfigurationLoader::~WorkflowConfigurationLoader() = default;

WorkflowConfiguration *WorkflowConfigurationLoader::load(const QString &path)
{
    VEK_LOG_DUMP(
        109, QStringLiteral("common.workflow"), QStringLiteral("Load workflow configuration"), { "path", path });
    {
        // Released before the write lock below is taken: QReadWriteLock cannot upgrade, so keeping
        // it would deadlock.
        QReadLocker locker(&m_lock);
        if (WorkflowConfiguration *known = m_byPath.value(path, nullptr))
            return known;
    }

    WorkflowConfiguration *configuration = parseWorkflowConfiguration(readDefinitionFile(path));
    configuration->setName(path);

    QWriteLocker locker(&m_lock);
    // Another thread may have stored this path during the parse; its pointer wins, so callers
    // agree on one.
    if (WorkflowConfiguration *known = m_byPath.value(path, nullptr))
        return known;
    m_byPath.insert(path, configuration);
    return configuration;
}

WorkflowConfiguration *WorkflowConfigurationLoader::create(const QJsonObject &definition)
{
    // There is no path here, so m_byPath is left alone.
    WorkflowConfiguration *configuration = parseWorkflowConfiguration(definition);
    configuration->setName(QStringLiteral("workflow"));
    return configuration;
}

} // namespace vek::workflow
