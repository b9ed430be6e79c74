#include "common/update/updateconfiglistener.h"

#include "common/config/coreconfigloader.h"
#include "common/update/disabledupdatewindows.h"
#include "common/update/updatedownloader.h"

#include <QUrl>

#include <algorithm>
#include <limits>

namespace vek::update {

namespace {

const QLatin1String UpdateKey("/admin/config/update");
const QLatin1String UpdateUrlKey("/admin/config/updateurl");

} // namespace

UpdateConfigListener::UpdateConfigListener(UpdateDownloader *downloader, const core::CoreConfigLoader *config)
    : m_downloader(downloader)
    , m_config(config)
{
}

QStringList UpdateConfigListener::keys() const
{
    return { UpdateKey, UpdateUrlKey };
}

void UpdateConfigListener::onConfig(const QString &key, const QVariantMap &value)
{
    if (key == UpdateKey)
        applyUpdate(value);
    else if (key == UpdateUrlKey)
        applyUpdateUrl(value);
}

void UpdateConfigListener::applyUpdate(const QVariantMap &value)
{
    // The windows first: a new period starts an automatic run at once, which must see them.
    m_downloader->setDisabledUpdatePeriods(
        disabledUpdateWindows(value.value(QStringLiteral("disabledupdate")).toList()));
    m_downloader->setPickupFolder(value.value(QStringLiteral("pickupfolder")).toString(),
        value.value(QStringLiteral("deleteafterimport")).toBool());
    // The validator takes any integer; a negative period would turn into billions of minutes.
    const qlonglong period = value.value(QStringLiteral("autoupdateperiod")).toLongLong();
    m_downloader->setAutoUpdatePeriod(quint32(std::clamp<qlonglong>(period, 0, std::numeric_limits<quint32>::max())));
}

void UpdateConfigListener::applyUpdateUrl(const QVariantMap &value)
{
    const QString mode = value.value(QStringLiteral("updatemode")).toString();
    m_downloader->setUpdateMode(mode.isEmpty() ? QStringLiteral("online") : mode);
    // The stored default is empty, which no write may set: it stands for the built-in server.
    const QString url = value.value(QStringLiteral("updateurl")).toString();
    m_downloader->setUpdateUrl(QUrl(url.isEmpty() ? m_config->defaultUpdateUrl() : url));
}

} // namespace vek::update
