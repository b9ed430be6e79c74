#pragma once

#include "common/rest/configdb.h"

#include <QMap>
#include <QObject>
#include <QReadWriteLock>
#include <QStringList>
#include <QVariant>

namespace vek::core {

// The configured external scanners and actions keyed by their command hash, for readers on any thread.
// Each list has its own lock, so a rebuild of one never blocks readers of the other.
class ExternalConfigHandler : public QObject, public rest::ConfigDb::Listener
{
    Q_OBJECT

public:
    ExternalConfigHandler();
    ~ExternalConfigHandler() override;

    // {"id": id, <name>: command}; invalid when no command has this hash.
    QVariant externalScanner(const QString &cmdHash) const;
    QVariant externalAction(const QString &cmdHash) const;

    void onConfig(const QString &key, const QVariantMap &value) override;
    QStringList keys() const override;

private:
    mutable QReadWriteLock m_scannersLock;
    mutable QReadWriteLock m_actionsLock;
    QMap<QString, QVariant> m_scanners;
    QMap<QString, QVariant> m_actions;
};

} // namespace vek::core
