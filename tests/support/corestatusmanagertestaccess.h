#pragma once

#include "core/engine/corestatusmanager.h"
#include "core/engine/tablelocks.h"

namespace vek::core {

// Fills the status manager's derived tables the way its regeneration pass replaces them: whole values
// under each table's write lock.
class CoreStatusManagerTestAccess
{
public:
    // Keyed by status key, as the status changes fill it.
    static void setStatuses(CoreStatusManager &m, const QMap<QString, CoreEngineStatus> &statuses)
    {
        replace(m.m_statusLock, m.m_statuses, statuses);
    }
    static void setVulnerabilityPage(CoreStatusManager &m, const EnginePreferencePage &page)
    {
        replace(m.m_vulnerabilityLock, m.m_vulnerabilityPage, page);
    }
    static void setDsPage(CoreStatusManager &m, const EnginePreferencePage &page)
    {
        replace(m.m_dsLock, m.m_dsPage, page);
    }
    static void setDlpPage(CoreStatusManager &m, const EnginePreferencePage &page)
    {
        replace(m.m_dlpLock, m.m_dlpPage, page);
    }
    static void setArchivePageFields(CoreStatusManager &m, const QVariantList &fields)
    {
        replace(m.m_archiveFieldsLock, m.m_archivePageFields, fields);
    }
    static void setCompressionPageFields(CoreStatusManager &m, const QVariantList &fields)
    {
        replace(m.m_compressionFieldsLock, m.m_compressionPageFields, fields);
    }

private:
    template <typename T> static void replace(QReadWriteLock &lock, T &table, const T &value)
    {
        replaceUnder(lock, table, value);
    }
};

} // namespace vek::core
