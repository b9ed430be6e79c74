#pragma once

#include "common/config/configvalidator.h"

namespace vek::config {

// Knows the keys common to every product and the logging keys that go together.
class CommonConfigValidator : public ConfigValidator
{
public:
    CommonConfigValidator(QSettings *source, SourceKind kind);

    void validate() override;
};

} // namespace vek::config
