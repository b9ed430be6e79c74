#pragma once

#include "common/rest/configdb.h"

namespace vek::core {

class Cloud;

// Hands the settings of "/admin/config/cloud" to the cloud quarantine; an absent entry takes its default.
class CloudConfigListener : public rest::ConfigDb::Listener
{
public:
    static const QString SettingsPath;

    explicit CloudConfigListener(Cloud *cloud); // not owned

    void onConfig(const QString &key, const QVariantMap &value) override;
    QStringList keys() const override;

private:
    Cloud *const m_cloud;
};

} // namespace vek::core
