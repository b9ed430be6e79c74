#pragma once

#include "common/rest/entityvalidator.h"

#include <QList>
#include <QString>

namespace vek::rest {

// A role body: names, and rights only in the given categories with levels of the rights vocabulary.
class RoleValidator : public EntityValidator
{
public:
    explicit RoleValidator(const QList<QString> &rightCategories);
};

} // namespace vek::rest
