#pragma once

#include "common/rest/configdb.h"

namespace vek::rest {

// "/admin/config/scan": the queue length per agent.
class ScanValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &value) override;
};

// "/admin/config/file/sync": the one key "timeout", 1 to 30.
class SyncFileScanValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &value) override;
};

// "/admin/config/cloud": answers bare texts.
class CloudValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &value) override;
};

// "/admin/config/diagnostics"
class DiagnosticsDataValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &value) override;
};

// "/admin/config/statistic": reporting switch, daily time and the report parts.
class StatisticDataValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &value) override;
};

// "/admin/config/password": the policy numbers and switch; no key is required.
class PasswordValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &value) override;
};

} // namespace vek::rest
