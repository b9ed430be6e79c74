#pragma once

#include "core/engine/enginepreferencepage.h"

#include <QObject>
#include <QReadWriteLock>
#include <QVariantList>

namespace vek::core {

// The static-text field offered instead of password-retention choices while no active engine
// supports encryption.
const QVariantMap &UnavailableArchiveText();

class CoreStatusManagerTestAccess;

// The engines' live status and the option data derived from it, read by the workflow pre-processors
// and the core's checks from several threads. Each table has its own lock; getters return copies.
class CoreStatusManager : public QObject
{
    Q_OBJECT

public:
    CoreStatusManager();
    ~CoreStatusManager() override;

    EnginePreferencePage vulnerabilityPreferences() const;
    EnginePreferencePage dsPreferences() const;
    EnginePreferencePage dlpPreferences() const;
    // Password-retention choices of the document group and of the archive group.
    QVariantList archivePageFields() const;
    QVariantList compressionPageFields() const;

private:
    Q_DISABLE_COPY(CoreStatusManager)
    // The tables are filled by the regeneration pass of status changes; tests fill them directly.
    friend class CoreStatusManagerTestAccess;

    mutable QReadWriteLock m_vulnerabilityLock;
    EnginePreferencePage m_vulnerabilityPage;
    mutable QReadWriteLock m_dsLock;
    EnginePreferencePage m_dsPage;
    mutable QReadWriteLock m_dlpLock;
    EnginePreferencePage m_dlpPage;
    mutable QReadWriteLock m_archiveFieldsLock;
    QVariantList m_archivePageFields;
    mutable QReadWriteLock m_compressionFieldsLock;
    QVariantList m_compressionPageFields;
};

} // namespace vek::core
