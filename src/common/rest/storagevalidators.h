#pragma once

#include "common/rest/configdb.h"

namespace vek::rest {

// One non-negative integer under a fixed key; no other key is looked at.
class NonNegativeIntegerValidator : public ConfigDb::Validator
{
public:
    explicit NonNegativeIntegerValidator(const QString &key);
    QString validate(const QVariantMap &value) override;

private:
    QString m_key;
};

// "/admin/config/scanhistory"
class ScanHistoryValidator : public NonNegativeIntegerValidator
{
public:
    ScanHistoryValidator();
};

// "/admin/config/quarantine"
class QuarantineCleanupValidator : public NonNegativeIntegerValidator
{
public:
    QuarantineCleanupValidator();
};

// "/admin/config/auditlog"
class AuditLogValidator : public NonNegativeIntegerValidator
{
public:
    AuditLogValidator();
};

// "/admin/config/sanitize"
class SanitizeValidator : public NonNegativeIntegerValidator
{
public:
    SanitizeValidator();
};

// "/admin/config/dlp"
class DLPValidator : public NonNegativeIntegerValidator
{
public:
    DLPValidator();
};

// "/admin/config/email"
class EmailServerValidator : public NonNegativeIntegerValidator
{
public:
    EmailServerValidator();
};

// "/admin/config/statsetting": like the others on "cleanuprange", but a boolean is refused although it
// converts to an integer.
class WarehouseValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &value) override;
};

} // namespace vek::rest
