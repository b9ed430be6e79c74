#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>

#include <memory>
#include <mutex>

namespace vek {
class ServiceRegistry;
}

namespace vek::rest {

class SsoConnector;
class UserDirectory;

// Keeps at most one single sign-on directory active: holds the connector of that directory, switches the
// previous one off when another takes its place, and ends the login sessions whenever the active directory
// changes. Runs on its callers' threads.
class SsoManager : public QObject
{
    Q_OBJECT

public:
    explicit SsoManager(ServiceRegistry *registry, QObject *parent = nullptr);
    ~SsoManager() override;

    // Activates the enabled single sign-on directory that storage reports, if any.
    void start();
    // An enabled directory replaces the active one, which is switched off in storage; false when the
    // directory is disabled (nothing changes) or its connector cannot be set up (none is active then).
    bool activateDirectory(const UserDirectory &directory);
    // The active directory changed: its connector goes, and the directory's new form takes its place when
    // it is enabled. False when that form's connector cannot be set up.
    bool switchDirectory(const UserDirectory &directory);
    // Releases the active connector; with `disable` its directory is stored as disabled.
    void deactivate(bool disable);
    // 0 when no directory is active.
    quint64 activeDirectoryId() const;
    // The sign-in's way to the active connector; the copy keeps it alive across a switch.
    std::shared_ptr<SsoConnector> activeConnector() const;

private:
    // Installs `connector` and answers the one it replaced.
    std::shared_ptr<SsoConnector> exchangeConnector(std::shared_ptr<SsoConnector> connector);
    // Every session but the exempt ones ends; a store that cannot end them is reported for the directory.
    void endSessions(const QString &directoryName);

    ServiceRegistry *m_registry;
    // Readers on workflow threads copy the pointer while a directory change replaces it. Standard mutexes:
    // ThreadSanitizer sees their ordering without a Qt built for it.
    mutable std::mutex m_connectorMutex;
    std::shared_ptr<SsoConnector> m_activeConnector;
    // One directory change at a time, so that two concurrent changes cannot both install a connector.
    std::recursive_mutex m_changeMutex;
    QMutex m_cacheMutex;
    QMap<QByteArray, QPair<QString, QDateTime>> m_cache;
    QMutex m_exemptSessionsMutex;
    QSet<QString> m_exemptSessions;
};

} // namespace vek::rest
