#include "common/rest/storagevalidators.h"

#include "common/audit/auditlog.h"
#include "common/rest/validatorterms.h"

namespace vek::rest {

using namespace terms;

namespace {

const QString CleanupRange = QStringLiteral("cleanuprange");

} // namespace

NonNegativeIntegerValidator::NonNegativeIntegerValidator(const QString &key, std::optional<qlonglong> maximum)
    : m_key(key)
    , m_maximum(maximum)
{
}

QString NonNegativeIntegerValidator::validate(const QVariantMap &value)
{
    if (!value.contains(m_key))
        return missingKey(m_key);
    // An int conversion keeps only the low bits of a larger number: a bound is checked on all 64.
    const QVariant configured = value.value(m_key);
    std::optional<qlonglong> number;
    if (m_maximum)
        number = toLongLong(configured);
    else if (const std::optional<int> small = toInt(configured))
        number = *small;
    if (!number || (m_maximum && *number > *m_maximum))
        return invalidValue(m_key);
    if (*number < 0)
        return negativeValue(m_key);
    return QString();
}

ScanHistoryValidator::ScanHistoryValidator()
    : NonNegativeIntegerValidator(CleanupRange)
{
}

QuarantineCleanupValidator::QuarantineCleanupValidator()
    : NonNegativeIntegerValidator(CleanupRange)
{
}

AuditLogValidator::AuditLogValidator()
    : NonNegativeIntegerValidator(CleanupRange, audit::AuditLog::MaxCleanupRange)
{
}

SanitizeValidator::SanitizeValidator()
    : NonNegativeIntegerValidator(QStringLiteral("maxage"))
{
}

DLPValidator::DLPValidator()
    : NonNegativeIntegerValidator(QStringLiteral("maxage"))
{
}

EmailServerValidator::EmailServerValidator()
    : NonNegativeIntegerValidator(QStringLiteral("port"))
{
}

QString WarehouseValidator::validate(const QVariantMap &value)
{
    if (!value.contains(CleanupRange))
        return missingKey(CleanupRange);
    const QVariant range = value.value(CleanupRange);
    const std::optional<int> number = toInt(range);
    const QString text = range.toString();
    if (!number || text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0
        || text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
        return invalidValue(CleanupRange);
    if (*number < 0)
        return negativeValue(CleanupRange);
    return QString();
}

} // namespace vek::rest
