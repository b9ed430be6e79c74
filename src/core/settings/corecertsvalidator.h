#pragma once

#include "common/rest/certsvalidator.h"

namespace vek::rest {
class RuleFeature;
}

namespace vek::core {

// Validator of "/admin/config/certs" in the core: the common checks, and no certificate that a rule
// names may leave the list.
class CoreCertsValidator : public rest::CertsValidator
{
public:
    // Neither is owned.
    CoreCertsValidator(rest::RuleFeature *ruleFeature, rest::BaseConfig *database);

    QString validate(const QVariantMap &value) override;

private:
    rest::RuleFeature *m_ruleFeature;
};

} // namespace vek::core
