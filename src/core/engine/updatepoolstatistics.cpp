/*
 * Counts engine failures per production version and times the daily statistics report. The counter
 * to raise is passed as a pointer to a member, so one routine does the lookups whichever counter
 * is meant. The report timer first waits until the configured time of day; reportStatInfo_slot
 * then stretches the interval to a full day.
 */
#include "core/engine/updatepool.h"

#include "common/base/vekevent.h"
#include "common/update/packagedb.h"

#include <QTime>
#include <QTimer>

namespace vek::core {

namespace {

constexpr int DayMs = 86400000;

// Milliseconds from now to the next time of day "H:mm" (one or two hour digits: the stored default is
// "3:00"); 0 for a text that is no time of day.
int delayUntil(const QString &time, const QDateTime &now)
{
    const QTime at = QTime::fromString(time, QStringLiteral("H:mm"));
    if (!at.isValid())
        return 0;
    int delay = now.toLocalTime().time().msecsTo(at);
    // The time has passed for today, so the wait runs into tomorrow: at 4:00 with "3:00"
    // configured, -3600000 + 86400000 gives 82800000. The result stays below DayMs, by which
    // reportStatInfo_slot recognises the first wait.
    if (delay < 0)
        delay += DayMs;
    return delay;
}

} // namespace

void UpdatePool::increaseEngineFailedStat_slot(const QString &engineId)
{
    if (stopRequested())
        return;
    countProductionFailure(engineId, &EngineFailureStat::failedCount);
}

void UpdatePool::countProductionFailure(const QString &engineId, qint32 EngineFailureStat::*counter)
{
    // The engine and the database in production are counted separately, each under its own
    // version; a lookup that yields no version counts nothing.
    const update::Package engine
        = enginePackages()->fetchPackageOfEngine(engineId, update::PackageState::Production, QString());
    if (!engine.version.isEmpty())
        ++(m_engineFailureStats[engineId][engine.version].*counter);
    const update::Package database
        = databasePackages()->fetchPackageOfEngine(engineId, update::PackageState::Production, QString());
    if (!database.version.isEmpty())
        ++(m_databaseFailureStats[engineId][database.version].*counter);
}

void UpdatePool::modifyReportStatInfoInterval_slot(bool isReporting, const QString &time)
{
    if (!m_statisticsTimer)
        return;
    if (!isReporting) {
        m_statisticsTimer->stop();
        return;
    }
    m_statisticsTimer->setInterval(delayUntil(time, m_clock->now()));
    m_statisticsTimer->start();
}

void UpdatePool::reportStatInfo_slot()
{
    broadcastEvent(event::ReportStatisticInfo);
    if (m_statisticsTimer && m_statisticsTimer->interval() < DayMs) {
        m_statisticsTimer->setInterval(DayMs);
        m_statisticsTimer->start();
    }
}

} // namespace vek::core
