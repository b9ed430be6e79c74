#pragma once

#include "common/rest/configdb.h"

namespace vek::rest {

// Validator of "/admin/welcome_wizard".
class WelcomeWizardValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &value) override;
};

// Validator of "/admin/firststartpage".
class IntroPageValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &value) override;
};

// Validator of "/admin/config/sessioncookie": one of the SameSite attributes.
class SessionCookieValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &value) override;
};

// Validator of "/admin/config/session": the login session switches and time-outs.
class SessionValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &value) override;
};

} // namespace vek::rest
