#pragma once

#include "common/rest/configdb.h"

#include <optional>

namespace vek::rest {

// One non-negative integer under a fixed key; no other key is looked at. With a maximum the number is
// read as 64 bits and must not exceed it.
class NonNegativeIntegerValidator : public ConfigDb::Validator
{
public:
    explicit NonNegativeIntegerValidator(const QString &key, std::optional<qlonglong> maximum = std::nullopt);
    QString validate(const QVariantMap &value) override;

private:
    QString m_key;
    std::optional<qlonglong> m_maximum;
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

// "/admin/config/auditlog": at most the range the audit log's clean-up can compute with.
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
