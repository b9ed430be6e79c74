#pragma once

#include "common/base/clock.h"

#include <QObject>
#include <QTimer>

#include <atomic>
#include <memory>

namespace vek {
class HttpDownloader;
}

namespace vek::core {

// Pauses the requests to the public cloud-scanning service after a burst of time-outs: the senders count
// their timed-out requests here, and a check every few minutes disables all requests for half an hour when
// more than MaxTimedOutRequests timed out since the previous check. Also owns the HTTP downloader that the
// senders use.
class SVPublicService : public QObject
{
    Q_OBJECT

public:
    static constexpr int CheckIntervalMs = 180000;
    static constexpr qint64 DisableMs = 1800000;
    static constexpr qint64 MaxTimedOutRequests = 20;

    // `checkIntervalMs` is three minutes outside tests.
    explicit SVPublicService(const Clock *clock = Clock::system(), int checkIntervalMs = CheckIntervalMs);
    ~SVPublicService() override;

    HttpDownloader *httpDownloader() const { return m_httpDownloader.get(); }

    // For the senders, on any thread: one more request that timed out, and the time in ms since the epoch
    // before which no request may be sent.
    void addTimedOutRequest() { m_timedOutRequestCount.fetch_add(1); }
    qint64 disabledUntil() const { return m_disabledUntil.load(); }
    qint64 timedOutRequestCount() const { return m_timedOutRequestCount.load(); }

    void disableRequests();

public Q_SLOTS:
    void checkForTimeoutErrors_slot();

private:
    const Clock *const m_clock;
    std::unique_ptr<HttpDownloader> m_httpDownloader;
    // Senders on other threads change and read these while the owner's thread checks them.
    std::atomic<qint64> m_disabledUntil { 0 };
    QTimer m_checkTimer;
    std::atomic<qint64> m_timedOutRequestCount { 0 };
};

} // namespace vek::core
