#include "common/rest/storagevalidators.h"

#include "common/rest/validatorterms.h"

namespace vek::rest {

using namespace terms;

namespace {

const QString CleanupRange = QStringLiteral("cleanuprange");

} // namespace

NonNegativeIntegerValidator::NonNegativeIntegerValidator(const QString &key)
    : m_key(key)
{
}

QString NonNegativeIntegerValidator::validate(const QVariantMap &value)
{
    if (!value.contains(m_key))
        return missingKey(m_key);
    const std::optional<int> number = toInt(value.value(m_key));
    if (!number)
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
    : NonNegativeIntegerValidator(CleanupRange)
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
