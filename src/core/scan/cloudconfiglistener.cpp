#include "core/scan/cloudconfiglistener.h"

#include "core/scan/cloud.h"

namespace vek::core {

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
        value.value(QStringLiteral("cloud_quarantine_send_freq"), Cloud::DefaultFrequency).toInt(),
        value.value(QStringLiteral("cloud_query_freq"), Cloud::DefaultFrequency).toInt());
}

QStringList CloudConfigListener::keys() const
{
    return { SettingsPath };
}

} // namespace vek::core
