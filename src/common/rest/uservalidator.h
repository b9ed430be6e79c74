#pragma once

#include "common/rest/entityvalidator.h"

namespace vek::rest {

// The keys every user body shares; the directory kind adds its own.
class UserValidator : public EntityValidator
{
protected:
    explicit UserValidator(const QString &typeName);
};

class LocalUserValidator : public UserValidator
{
public:
    LocalUserValidator();
};

class LdapUserValidator : public UserValidator
{
public:
    LdapUserValidator();
};

} // namespace vek::rest
