/*
 * Keeps service pointers in a hash behind a read-write lock: lookups may run side by side, while
 * an insert has the table alone.
 */
#include "common/base/serviceregistry.h"

#include "common/base/sanitizerannotations.h"

namespace vek {

ServiceRegistry::ServiceRegistry() = default;
ServiceRegistry::~ServiceRegistry() = default;

ServiceRegistry *ServiceRegistry::instance()
{
    static ServiceRegistry registry;
    return &registry;
}

void ServiceRegistry::addObject(int typeId, QObject *service)
{
    QWriteLocker locker(&m_lock);
    // Declared after the locker, so it is destroyed first and marks the release while the lock is
    // still held.
    const SanitizerLockScope scope(&m_lock);
    m_services.insert(typeId, service);
}

QObject *ServiceRegistry::object(int typeId) const
{
    QReadLocker locker(&m_lock);
    const SanitizerLockScope scope(&m_lock);
    return m_services.value(typeId, nullptr);
}

} // namespace vek
