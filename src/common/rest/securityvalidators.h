#pragma once

#include "common/rest/configdb.h"

namespace vek::rest {

class CertManager;

// Validator of "/admin/config/user": exactly the two lockout numbers.
class LockoutParametersValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &value) override;
};

// Validator of "/admin/config/ssl": with HTTPS on, the certificate must be one the manager knows.
class SslValidator : public ConfigDb::Validator
{
public:
    // Without a manager every well-typed object passes.
    explicit SslValidator(CertManager *certManager);

    QString validate(const QVariantMap &value) override;

private:
    CertManager *m_certManager;
};

} // namespace vek::rest
