#include "core/engine/corestatusmanager.h"

#include "common/base/sanitizerannotations.h"

#include <QReadLocker>

namespace vek::core {

namespace {

template <typename T> T copyUnder(QReadWriteLock &lock, const T &value)
{
    QReadLocker locker(&lock);
    const SanitizerLockScope ordering(&lock);
    return value;
}

} // namespace

const QVariantMap &UnavailableArchiveText()
{
    static const QVariantMap text { { QStringLiteral("type"), QStringLiteral("statictext") },
        { QStringLiteral("display_name"),
            QStringLiteral("No active Archive Compression engine which supports encryption found") },
        { QStringLiteral("id"), QStringLiteral("unavailabletext_archive") } };
    return text;
}

CoreStatusManager::CoreStatusManager()
    : m_archivePageFields { UnavailableArchiveText() }
    , m_compressionPageFields { UnavailableArchiveText() }
{
}

CoreStatusManager::~CoreStatusManager() = default;

EnginePreferencePage CoreStatusManager::vulnerabilityPreferences() const
{
    return copyUnder(m_vulnerabilityLock, m_vulnerabilityPage);
}

EnginePreferencePage CoreStatusManager::dsPreferences() const
{
    return copyUnder(m_dsLock, m_dsPage);
}

EnginePreferencePage CoreStatusManager::dlpPreferences() const
{
    return copyUnder(m_dlpLock, m_dlpPage);
}

QVariantList CoreStatusManager::archivePageFields() const
{
    return copyUnder(m_archiveFieldsLock, m_archivePageFields);
}

QVariantList CoreStatusManager::compressionPageFields() const
{
    return copyUnder(m_compressionFieldsLock, m_compressionPageFields);
}

} // namespace vek::core
