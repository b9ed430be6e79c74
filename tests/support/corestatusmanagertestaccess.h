#pragma once

#include "core/engine/corestatusmanager.h"
#include "core/engine/filetypecatalogue.h"
#include "core/engine/tablelocks.h"

namespace vek::core {

// Fills the status manager's status table and derived tables the way status changes and the regeneration
// pass replace them: whole values under each table's write lock.
class CoreStatusManagerTestAccess
{
public:
    // Stores a record under its status key as a status change would, without the regeneration pass, for
    // readers that only look at the status table.
    static void setEngineRecord(CoreStatusManager &m, const CoreEngineStatus &record)
    {
        QWriteLocker locker(&m.m_statusLock);
        const SanitizerLockScope ordering(&m.m_statusLock);
        m.m_statuses.insert(engineStatusKey(record.id), record);
    }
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

    // The catalogues the latest pass kept for the next, each with the text it was read from.
    static QList<ParsedCatalogue> keptCatalogues(CoreStatusManager &m)
    {
        return copyUnder(m.m_catalogues->lock, m.m_catalogues->catalogues);
    }

private:
    template <typename T> static void replace(QReadWriteLock &lock, T &table, const T &value)
    {
        replaceUnder(lock, table, value);
    }
};

} // namespace vek::core
