#pragma once

#include "common/rest/configdb.h"

namespace vek::core {
class CoreConfigLoader;
}

namespace vek::update {

class UpdateDownloader;

// Hands the update settings to the downloader whenever the store delivers them: the automatic period, the
// pickup folder with its delete flag, the disabled-update windows, the update mode and the update URL.
class UpdateConfigListener : public rest::ConfigDb::Listener
{
public:
    // Both outlive the listener; the loader's default update URL stands for the stored empty one.
    UpdateConfigListener(UpdateDownloader *downloader, const core::CoreConfigLoader *config);

    void onConfig(const QString &key, const QVariantMap &value) override;
    QStringList keys() const override;

private:
    void applyUpdate(const QVariantMap &value);
    void applyUpdateUrl(const QVariantMap &value);

    UpdateDownloader *const m_downloader;
    const core::CoreConfigLoader *const m_config;
};

} // namespace vek::update
