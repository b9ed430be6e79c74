#pragma once

#include "common/rest/configdb.h"

namespace vek::rest {

// Validator of "/admin/config/healthcheck": every key optional, numbers held as integers.
class HealthCheckValidator : public ConfigDb::Validator
{
public:
    // The store is kept for the registration's sake; the rules do not read it.
    explicit HealthCheckValidator(ConfigDb *store);

    QString validate(const QVariantMap &value) override;

private:
    ConfigDb *m_store;
};

} // namespace vek::rest
