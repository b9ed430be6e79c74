/*
 * Replaces the connector behind single sign-on in fixed steps: take out and release the old
 * connector, clear the cache, build the new one, install it, then end the login sessions. start
 * hands the stored directory to activateDirectory; that method and switchDirectory both begin with
 * deactivate. m_changeMutex is held for a whole change, while m_connectorMutex covers just the
 * pointer, so sign-ins can go on reading it while a connector is built or released.
 */
#include "common/rest/ssomanager.h"

#include "common/base/serviceregistry.h"
#include "common/log/log.h"
#include "common/rest/featurecommon.h"
#include "common/rest/ssoconnector.h"
#include "common/rest/userdirectory.h"
#include "common/rest/userdirectoryfeature.h"
#include "common/rest/usermanager.h"

#include <QMutexLocker>

namespace vek::rest {

namespace {

const char *const Category = "common.rest.sso";

} // namespace

SsoManager::SsoManager(ServiceRegistry *registry, QObject *parent)
    : QObject(parent)
    , m_registry(registry)
{
}

SsoManager::~SsoManager() = default;

void SsoManager::start()
{
    UserDirectoryFeature *directories = storeFeature<UserDirectoryFeature>(m_registry);
    UserDirectory active;
    if (directories && directories->getActiveDirectory(active))
        activateDirectory(active);
}

bool SsoManager::activateDirectory(const UserDirectory &directory)
{
    if (!directory.enabled)
        return false;
    const std::lock_guard<std::recursive_mutex> change(m_changeMutex);
    // Runs before the new connector exists, so a failed setup leaves none active. It locks
    // m_changeMutex a second time on this thread, which is why that mutex is recursive.
    deactivate(true);
    std::shared_ptr<SsoConnector> connector = createSsoConnector(directory, m_registry);
    if (!connector)
        return false;
    exchangeConnector(std::move(connector));
    VEK_LOG_INFO(3943, Category, "Active SSO directory", { "directory", directory.name });
    endSessions(directory.name);
    return true;
}

bool SsoManager::switchDirectory(const UserDirectory &directory)
{
    const std::lock_guard<std::recursive_mutex> change(m_changeMutex);
    // Storage is left alone here: writing the directory as disabled would contradict a new form
    // that is enabled.
    deactivate(false);
    bool result = true;
    if (!directory.enabled) {
        VEK_LOG_INFO(3944, Category, "Deactive SSO directory", { "directory", directory.name });
    } else {
        VEK_LOG_INFO(3945, Category, "Active other SSO directory", { "directory", directory.name });
        std::shared_ptr<SsoConnector> connector = createSsoConnector(directory, m_registry);
        // Read before the move below, which empties the local pointer. Installing a null connector
        // is harmless, as deactivate has already emptied the slot.
        result = connector != nullptr;
        exchangeConnector(std::move(connector));
    }
    VEK_LOG_INFO(3946, Category, "Kick out all current sessions");
    endSessions(directory.name);
    return result;
}

void SsoManager::deactivate(bool disable)
{
    const std::lock_guard<std::recursive_mutex> change(m_changeMutex);
    // The slot is emptied before release runs, so later callers of activeConnector get null; those
    // that hold a copy keep the object alive.
    if (const std::shared_ptr<SsoConnector> previous = exchangeConnector(nullptr)) {
        previous->release();
        UserDirectoryFeature *directories = disable ? storeFeature<UserDirectoryFeature>(m_registry) : nullptr;
        if (directories) {
            // A refusal leaves the directory enabled in storage with no connector serving it.
            QString error;
            directories->modifyDirectory(
                previous->directoryId(), { { QStringLiteral("enabled"), false } }, error, false);
        }
    }
    QMutexLocker cache(&m_cacheMutex);
    m_cache.clear();
}

quint64 SsoManager::activeDirectoryId() const
{
    // The local copy keeps the connector alive between the null test and the call.
    const std::shared_ptr<SsoConnector> connector = activeConnector();
    return connector ? connector->directoryId() : 0;
}

std::shared_ptr<SsoConnector> SsoManager::activeConnector() const
{
    const std::lock_guard<std::mutex> locker(m_connectorMutex);
    return m_activeConnector;
}

std::shared_ptr<SsoConnector> SsoManager::exchangeConnector(std::shared_ptr<SsoConnector> connector)
{
    const std::lock_guard<std::mutex> locker(m_connectorMutex);
    // The swap leaves the old connector in the parameter, so its teardown happens in the caller,
    // outside m_connectorMutex.
    m_activeConnector.swap(connector);
    return connector;
}

void SsoManager::endSessions(const QString &directoryName)
{
    // Copied so that the lock is not held while the sessions are removed.
    QSet<QString> exempt;
    {
        QMutexLocker locker(&m_exemptSessionsMutex);
        exempt = m_exemptSessions;
    }
    UserManager *users = m_registry ? m_registry->get<UserManager>() : nullptr;
    if (!users || !users->removeAllSessions(exempt))
        VEK_LOG_WARNING(3947, Category, "Login sessions stay valid after the SSO directory changed",
            { "directory", directoryName });
}

} // namespace vek::rest
