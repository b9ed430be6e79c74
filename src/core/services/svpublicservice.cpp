/*
 * Collects time-outs counted by other threads on a repeating timer and turns too many of them into
 * a deadline that senders read. Nothing clears the deadline: the pause ends when the clock passes
 * it.
 */
#include "core/services/svpublicservice.h"

#include "common/base/httpdownloader.h"
#include "common/log/debugtext.h"
#include "common/log/log.h"

namespace vek::core {

namespace {

constexpr const char *Category = "core.sentavia";

} // namespace

SVPublicService::SVPublicService(const Clock *clock, int checkIntervalMs)
    : m_clock(clock)
    , m_httpDownloader(std::make_unique<HttpDownloader>(QString()))
{
    m_httpDownloader->start();
    m_checkTimer.setInterval(checkIntervalMs);
    connect(&m_checkTimer, &QTimer::timeout, this, &SVPublicService::checkForTimeoutErrors_slot);
    // The check runs only while the thread that owns this object runs an event loop.
    m_checkTimer.start();
}

SVPublicService::~SVPublicService()
{
    // The downloader is stopped before it is destroyed; pointers obtained from httpDownloader()
    // are invalid after the reset.
    m_httpDownloader->stopAndWait();
    m_httpDownloader.reset();
    m_checkTimer.stop();
}

void SVPublicService::checkForTimeoutErrors_slot()
{
    // Taken and reset in one step: a time-out counted meanwhile belongs to the next period, not lost.
    const qint64 count = m_timedOutRequestCount.exchange(0);
    VEK_LOG_DUMP(1018, Category, "Check for timed out requests", { "count", QString::number(count) });
    // Strictly more: 20 time-outs in a period change nothing, 21 disable the requests.
    if (count > MaxTimedOutRequests) {
        VEK_LOG_WARNING(1019, Category, "Timed out request count reached maximum", { "count", QString::number(count) });
        disableRequests();
    }
}

void SVPublicService::disableRequests()
{
    // A further call counts again from the current time and replaces the earlier deadline.
    const qint64 until = m_clock->now().toMSecsSinceEpoch() + DisableMs;
    VEK_LOG_WARNING(1017, Category, "Disabling all request to SVpub",
        { "until", Log::debugText(QDateTime::fromMSecsSinceEpoch(until)) });
    m_disabledUntil.store(until);
}

} // namespace vek::core
