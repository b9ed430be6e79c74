#pragma once

#include "common/base/dbprivate.h"

#include <QString>

namespace vek {
class ServiceRegistry;
}

namespace vek::core {

// Base of the core's database facades: takes the extension host and the instance's name and deployment
// mode from the service registry, and starts the timed retention clean-up unless the server keeps no
// persistent data.
class CoreDbPrivate : public sql::DbPrivate
{
public:
    // The clean-up timer's period.
    static constexpr int CleanupIntervalMs = 500;

    CoreDbPrivate(const QString &schemaName, int expectedVersion, const Clock *clock = Clock::system());
    ~CoreDbPrivate() override;

    // Once at start. Runs init() with the registry's extension host (which throws as init() does), reads
    // the instance name and the deployment mode from the core configuration when it is registered, then
    // calls start(), or startNonPersistent() in the non-persistent mode.
    virtual void initWithRegistry(ServiceRegistry *registry);
    // Starts the clean-up timer; false when it cannot run.
    virtual bool start();
    virtual void startNonPersistent();

    QString instanceName() const { return m_instanceName; }
    int dbMode() const { return m_dbMode; }

private:
    QString m_instanceName;
    int m_dbMode = 1;
};

} // namespace vek::core
