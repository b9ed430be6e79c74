#pragma once

#include "common/rest/configdb.h"

#include <QMap>

#include <functional>

namespace vek::rest {

// 0 when the number is in range, -1 when it is not.
using WebhookSettingCheck = std::function<int(qint64)>;

// The result-callback keys with their range checks.
QMap<QString, WebhookSettingCheck> webhookSettingChecks();

// "/admin/config/webhook": every key of the table, whole numbers in range, no other key.
class WebhookValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &value) override;
};

} // namespace vek::rest
