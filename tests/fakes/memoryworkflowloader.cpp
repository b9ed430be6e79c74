/*
 * Parses each JSON text when it is added and keeps the resulting object, so a malformed text fails
 * in add() and not in a later load(). Each load() passes the stored object to create().
 */
#include "memoryworkflowloader.h"

#include "common/base/exception.h"

#include <QJsonDocument>
#include <QMutexLocker>

namespace vek::test {

void MemoryWorkflowLoader::add(const QString &path, const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw Exception(QStringLiteral("Test definition '%1' is not a JSON object").arg(path));
    m_definitions.insert(path, document.object());
}

workflow::WorkflowConfiguration *MemoryWorkflowLoader::load(const QString &path)
{
    {
        // The lock covers the counter alone. m_definitions is read without it, so add() must not
        // run while another thread loads.
        QMutexLocker locker(&m_mutex);
        ++m_loads[path];
    }
    const auto it = m_definitions.constFind(path);
    if (it == m_definitions.cend())
        throw Exception(QStringLiteral("No definition '%1'").arg(path));
    return create(it.value());
}

int MemoryWorkflowLoader::loadCount(const QString &path) const
{
    QMutexLocker locker(&m_mutex);
    return m_loads.value(path);
}

} // namespace vek::test
