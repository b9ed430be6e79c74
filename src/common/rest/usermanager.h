#pragma once

#include <QObject>
#include <QSet>
#include <QString>

namespace vek::rest {

class BaseSessionHandler;
class ConfigDb;
class UserFeature;

// Ties the user feature and the session store together: gives the store its settings and answers the role
// feature's user counts and the single sign-on manager's session ends.
class UserManager : public QObject
{
    Q_OBJECT

public:
    explicit UserManager(QObject *parent = nullptr);
    ~UserManager() override;

    // Right after the session store is created; the store gets the stored settings before this returns.
    void init(ConfigDb *configDb, BaseSessionHandler *sessionHandler);
    // Ends every session whose id is not in the set; false when the store could not (the shared store
    // never does) or there is no store.
    bool removeAllSessions(const QSet<QString> &keep);
    quint64 countUserInRole(quint64 roleId);

private:
    UserFeature *m_userFeature = nullptr;
    BaseSessionHandler *m_sessionHandler = nullptr;
};

} // namespace vek::rest
