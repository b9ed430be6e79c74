/*
 * Keeps a map from each user to one pending download identifier and answers requests from other
 * threads to add, remove or redeem one. The request signals reach their slots through blocking
 * queued connections, so the map is touched only on the owner's thread and needs no mutex. The
 * clean-up timer runs only while the map has entries: an insertion starts it and checkTimer stops
 * it.
 */
#include "common/rest/downloadhandler.h"

#include "common/base/sanitizerannotations.h"
#include "common/log/log.h"
#include "common/rest/basesessionhandler.h"

#include <QEvent>

namespace vek::rest {

namespace {
constexpr char Category[] = "common.rest";
}

DownloadHandler::DownloadHandler(const Clock *clock, int cleanUpIntervalMs, QObject *parent)
    : QObject(parent)
    , m_clock(clock)
    , m_cleanUpTimer(new QTimer(this))
{
    // The emitting thread sleeps until the slot returns, so a result pointer into its own stack
    // stays valid and is filled in when the emit ends.
    const auto blocking = Qt::BlockingQueuedConnection;
    connect(this, &DownloadHandler::addDownloadId_signal, this, &DownloadHandler::addDownloadId_slot, blocking);
    connect(this, &DownloadHandler::removeDownloadId_signal, this, &DownloadHandler::removeDownloadId_slot, blocking);
    connect(this, &DownloadHandler::getUserIdForDownload_signal, this, &DownloadHandler::getUserIdForDownload_slot,
        blocking);
    m_cleanUpTimer->setInterval(cleanUpIntervalMs);
    connect(m_cleanUpTimer, &QTimer::timeout, this, &DownloadHandler::cleanUpDownloadId_slot);
}

DownloadHandler::~DownloadHandler()
{
    m_cleanUpTimer->stop();
}

bool DownloadHandler::event(QEvent *event)
{
    // The owner's side of a request handed over by a blocking signal, which Qt orders out of
    // ThreadSanitizer's sight; callers mark theirs with SanitizerCallerHop. It spans the whole call: Qt
    // unpacks the arguments before the slot and reads its return slot after it.
    if (event->type() != QEvent::MetaCall)
        return QObject::event(event);
    const SanitizerLockScope hop(this);
    return QObject::event(event);
}

void DownloadHandler::addDownloadId_slot(
    qulonglong userId, const QString &downloadId, const QString &sourceIp, bool *result)
{
    *result = false;
    // The first identifier stays in force, and a new one is refused until the old one is redeemed,
    // removed or cleaned up.
    if (m_downloads.contains(userId)) {
        VEK_LOG_WARNING(
            3809, Category, "DownloadHandler: Re-generate download ID", { "userId", QString::number(userId) });
        return;
    }
    m_downloads.insert(userId, { downloadId, sourceIp, m_clock->now().toMSecsSinceEpoch() });
    if (!m_cleanUpTimer->isActive()) {
        m_cleanUpTimer->start();
        VEK_LOG_DEBUG(3810, Category, "DownloadHandler: Timer started");
    }
    *result = true;
}

void DownloadHandler::removeDownloadId_slot(qulonglong userId, bool *result)
{
    *result = m_downloads.remove(userId) > 0;
    checkTimer();
}

void DownloadHandler::getUserIdForDownload_slot(const QString &downloadId, const QString &sourceIp, quint64 *userId)
{
    *userId = 0;
    for (auto it = m_downloads.begin(); it != m_downloads.end(); ++it) {
        // Two loopback addresses count as the same client even when their texts differ.
        const bool sameClient = it->sourceIp == sourceIp
            || (BaseSessionHandler::isLoopbackAddress(it->sourceIp) && BaseSessionHandler::isLoopbackAddress(sourceIp));
        if (it->downloadId == downloadId && sameClient) {
            *userId = it.key();
            m_downloads.erase(it); // redeemed once
            checkTimer();
            return;
        }
    }
}

void DownloadHandler::cleanUpDownloadId_slot()
{
    const qint64 now = m_clock->now().toMSecsSinceEpoch();
    VEK_LOG_WARNING(3811, Category, "DownloadHandler: Clean up outdated download IDs",
        { "Download IDs stored", QString::number(m_downloads.size()) });
    // Age is checked only here, so the tick decides the real lifetime: with the default interval,
    // an identifier added 1 s after the timer started is 9 s old at the first tick and stays, then
    // goes at the second, 19 s old.
    for (auto it = m_downloads.begin(); it != m_downloads.end();)
        it = now - it->created >= MaxAgeMs ? m_downloads.erase(it) : std::next(it);
    checkTimer();
}

void DownloadHandler::checkTimer()
{
    if (!m_downloads.isEmpty())
        return;
    m_cleanUpTimer->stop();
    VEK_LOG_DEBUG(3812, Category, "DownloadHandler: Timer has stopped because of empty download id list");
}

} // namespace vek::rest
