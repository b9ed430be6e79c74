/*
 * Turns a change of one settings key into a single call on the cloud quarantine, with the switch
 * and both periods handed over together. Other keys are ignored.
 */
#include "core/scan/cloudconfiglistener.h"

#include "core/scan/cloud.h"

#include <limits>

namespace vek::core {

namespace {
// Read as 64 bits: converted to int, 2^32 + 30 seconds would keep only its low 32 bits and become 30.
int frequency(const QVariantMap &value, const QString &key)
{
    // The default serves an absent entry only; an entry that is no number reads as 0.
    const qlonglong seconds = value.value(key, Cloud::DefaultFrequency).toLongLong();
    constexpr qlonglong Min = std::numeric_limits<int>::min();
    constexpr qlonglong Max = std::numeric_limits<int>::max();
    // Out-of-range values stop at the limits: 2^32 + 30 becomes 2147483647.
    return int(qBound(Min, seconds, Max));
}
} // namespace

const QString CloudConfigListener::SettingsPath = QStringLiteral("/admin/config/cloud");

CloudConfigListener::CloudConfigListener(Cloud *cloud)
    : m_cloud(cloud)
{
}

void CloudConfigListener::onConfig(const QString &key, const QVariantMap &value)
{
    if (key != SettingsPath)
        return;
    m_cloud->applySettings(value.value(QStringLiteral("cloud_quarantine_files"), false).toBool(),
        frequency(value, QStringLiteral("cloud_quarantine_send_freq")),
        frequency(value, QStringLiteral("cloud_query_freq")));
}

QStringList CloudConfigListener::keys() const
{
    return { SettingsPath };
}

} // namespace vek::core
