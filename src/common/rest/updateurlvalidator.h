#pragma once

#include "common/rest/configdb.h"

namespace vek::rest {

// Validator of "/admin/config/updateurl": refuses by throwing vek::RestException (400), never by a text.
class UpdateUrlValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &value) override;
};

} // namespace vek::rest
