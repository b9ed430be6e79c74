#pragma once

#include "common/rest/configdb.h"

namespace vek::rest {

// Validator of "/admin/config/proxy": the proxy manager's field checks.
class ProxyValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &value) override;
};

} // namespace vek::rest
