/*
 * Forwards calls to the user feature and the session store, which it holds as plain pointers and
 * does not delete. Both are null until init has run, and the forwarding methods then answer 0 or
 * false.
 */
#include "common/rest/usermanager.h"

#include "common/base/serviceregistry.h"
#include "common/rest/basesessionhandler.h"
#include "common/rest/configdb.h"
#include "common/rest/sessionvalidators.h"
#include "common/rest/userfeature.h"

namespace vek::rest {

UserManager::UserManager(QObject *parent)
    : QObject(parent)
{
}

UserManager::~UserManager() = default;

void UserManager::init(ConfigDb *configDb, BaseSessionHandler *sessionHandler)
{
    // Without storage there is no registry to ask, so the user feature stays null and every role
    // count is 0.
    ServiceRegistry *registry = configDb->storage() ? configDb->storage()->registry : nullptr;
    m_userFeature = registry ? registry->get<UserFeature>() : nullptr;
    m_sessionHandler = sessionHandler;
    configDb->registerValidator(QStringLiteral("/admin/config/session"), new SessionValidator);
    configDb->addListener(sessionHandler);
}

bool UserManager::removeAllSessions(const QSet<QString> &keep)
{
    return m_sessionHandler && m_sessionHandler->removeAllSessions(keep);
}

quint64 UserManager::countUserInRole(quint64 roleId)
{
    return m_userFeature ? m_userFeature->countUserInRole(roleId) : 0;
}

} // namespace vek::rest
