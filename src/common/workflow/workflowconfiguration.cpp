#include "common/workflow/workflowconfiguration.h"

#include <QMutexLocker>

#include <iterator>

namespace vek::workflow {

namespace {

const char *const MethodNames[] = { "GET", "POST", "PUT", "DELETE", "HEAD" };

// Without these a URL pattern is plain text.
const QString PatternCharacters = QStringLiteral("\\^$.|?*+()[]{}");

bool isLiteral(const QString &url)
{
    for (const QChar c : url) {
        if (PatternCharacters.contains(c))
            return false;
    }
    return true;
}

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

void WorkflowConfiguration::prepareUrlPattern()
{
    m_urlPattern = QRegularExpression(QStringLiteral("^%1$").arg(m_url));
    m_literalUrl = isLiteral(m_url);
}

bool WorkflowConfiguration::matchesRestTrigger(int method, const std::string &url) const
{
    if (method < 0 || method >= int(std::size(MethodNames)) || m_method != QLatin1String(MethodNames[method]))
        return false;
    const QString text = QString::fromStdString(url);
    if (!m_literalUrl)
        return m_urlPattern.match(text).hasMatch();
    // A match runs on the executor's short-lived thread, where the compiled matcher's deep stack use
    // costs a TLB flush on every core when the thread ends. "$" also matches before a final newline.
    const qsizetype length = m_url.size();
    return text.startsWith(m_url) && (text.size() == length || (text.size() == length + 1 && text.back() == u'\n'));
}

} // namespace vek::workflow
