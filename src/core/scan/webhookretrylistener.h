#pragma once

#include "common/rest/configdb.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <atomic>
#include <shared_mutex>

namespace vek::core {

// The retry and time-out settings of result callbacks, kept current by the settings store. The senders
// derive from it and read the values for every delivery, from their own threads.
class WebhookRetrylistener : public rest::ConfigDb::Listener
{
public:
    static const QString Key;

    WebhookRetrylistener() = default;
    ~WebhookRetrylistener() override = default;

    void onConfig(const QString &key, const QVariantMap &value) override;
    QStringList keys() const override;

    // The three retry values of one setting, never a mix of two.
    void retrySettings(int &maxRetryTime, int &delayDuration, int &delayProgression) const;
    int transferTimeout() const { return m_transferTimeout.load(); }

private:
    mutable std::shared_mutex m_mutex; // guards the three retry values
    int m_maxRetryTime = 3;
    int m_delayDuration = 1000;
    int m_delayProgression = 1000;
    std::atomic<int> m_transferTimeout { 0 };
};

} // namespace vek::core
