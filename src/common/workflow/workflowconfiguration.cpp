#include "common/workflow/workflowconfiguration.h"

#include <QMutexLocker>

#include <iterator>

namespace vek::workflow {

namespace {

const char *const MethodNames[] = { "GET", "POST", "PUT", "DELETE", "HEAD" };

} // namespace

WorkflowConfiguration::WorkflowConfiguration()
    : m_urlPattern(QStringLiteral("^$"))
{
}

WorkflowConfiguration::~WorkflowConfiguration()
{
    qDeleteAll(m_blocks);
}

QString WorkflowConfiguration::name() const
{
    QMutexLocker locker(&m_nameMutex);
    return m_name;
}

void WorkflowConfiguration::setName(const QString &name)
{
    QMutexLocker locker(&m_nameMutex);
    m_name = name;
}

bool WorkflowConfiguration::matchesRestTrigger(int method, const std::string &url) const
{
    if (method < 0 || method >= int(std::size(MethodNames)) || m_method != QLatin1String(MethodNames[method]))
        return false;
    return m_urlPattern.match(QString::fromStdString(url)).hasMatch();
}

} // namespace vek::workflow
