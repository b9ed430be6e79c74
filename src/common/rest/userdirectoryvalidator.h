#pragma once

#include "common/rest/entityvalidator.h"

namespace vek::rest {

// The keys every directory body shares; "type" must be the directory kind's type name exactly.
class UserDirectoryValidator : public EntityValidator
{
protected:
    explicit UserDirectoryValidator(const QString &typeName);
};

class LocalUserDirectoryValidator : public UserDirectoryValidator
{
public:
    LocalUserDirectoryValidator();
};

// Servers, bind, base names and schema of an LDAP directory.
class LdapUserDirectoryValidator : public UserDirectoryValidator
{
public:
    LdapUserDirectoryValidator();
};

// As the LDAP directory, without a schema.
class AdUserDirectoryValidator : public UserDirectoryValidator
{
public:
    AdUserDirectoryValidator();
};

} // namespace vek::rest
