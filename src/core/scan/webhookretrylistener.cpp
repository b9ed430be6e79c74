/*
 * Receives the webhook settings and serves them to the sender threads: onConfig parses one
 * settings map and stores its values, and retrySettings copies the retry values out together.
 */
#include "core/scan/webhookretrylistener.h"

#include <mutex>

namespace vek::core {

const QString WebhookRetrylistener::Key = QStringLiteral("/admin/config/webhook");

void WebhookRetrylistener::onConfig(const QString &key, const QVariantMap &value)
{
    if (key != Key)
        return;
    // A missing key, or one that holds no number, gives 0.
    const auto number = [&value](const char *name) { return value.value(QLatin1String(name)).toInt(); };
    // Exclusive against the shared lock of retrySettings, so no reader sees a half-updated trio.
    // The time-out is atomic because transferTimeout() reads it without this lock.
    const std::unique_lock locker(m_mutex);
    m_maxRetryTime = number("maxretrytime");
    m_delayDuration = number("delayduration");
    m_delayProgression = number("delayprogression");
    m_transferTimeout.store(number("transfertimeout"));
}

QStringList WebhookRetrylistener::keys() const
{
    return { Key };
}

void WebhookRetrylistener::retrySettings(int &maxRetryTime, int &delayDuration, int &delayProgression) const
{
    const std::shared_lock locker(m_mutex);
    maxRetryTime = m_maxRetryTime;
    delayDuration = m_delayDuration;
    delayProgression = m_delayProgression;
}

} // namespace vek::core
