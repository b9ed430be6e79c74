/*
 * Checks the retention and port numbers of configuration entries, answering an empty string for an
 * acceptable value and an error text otherwise. The classes derived from
 * NonNegativeIntegerValidator only hand it a key and, where there is one, a maximum; its validate
 * does the work. WarehouseValidator goes through the same steps itself because it must also refuse
 * booleans.
 */
#include "common/rest/storagevalidators.h"

#include "common/base/dbprivate.h"
#include "common/rest/validatorterms.h"

namespace vek::rest {

using namespace terms;

namespace {

const QString CleanupRange = QStringLiteral("cleanuprange");
const QString MaxAge = QStringLiteral("maxage");
using sql::DbPrivate;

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
    // Stays empty when the value cannot be converted. Read as an int, 4294967301 would come out as
    // 5 and slip under a maximum.
    std::optional<qlonglong> number;
    if (m_maximum)
        number = toLongLong(configured);
    else if (const std::optional<int> small = toInt(configured))
        number = *small;
    // The maximum itself is accepted. A negative number gets past this test and has its own answer
    // below, so -1 is reported as negative, not as invalid.
    if (!number || (m_maximum && *number > *m_maximum))
        return invalidValue(m_key);
    if (*number < 0)
        return negativeValue(m_key);
    return QString();
}

ScanHistoryValidator::ScanHistoryValidator()
    : NonNegativeIntegerValidator(CleanupRange, DbPrivate::MaxRetentionHours)
{
}

QuarantineCleanupValidator::QuarantineCleanupValidator()
    : NonNegativeIntegerValidator(CleanupRange, DbPrivate::MaxRetentionHours)
{
}

AuditLogValidator::AuditLogValidator()
    : NonNegativeIntegerValidator(CleanupRange, DbPrivate::MaxRetentionHours)
{
}

SanitizeValidator::SanitizeValidator()
    : NonNegativeIntegerValidator(MaxAge, DbPrivate::MaxRetentionMinutes)
{
}

DLPValidator::DLPValidator()
    : NonNegativeIntegerValidator(MaxAge, DbPrivate::MaxRetentionMinutes)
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
    const std::optional<qlonglong> number = toLongLong(range);
    // The text shows what the number hides: true converts to 1 and would pass as a range, but its
    // text is "true". Ignoring case also catches a string such as "TRUE".
    const QString text = range.toString();
    if (!number || *number > DbPrivate::MaxRetentionHours
        || text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0
        || text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
        return invalidValue(CleanupRange);
    if (*number < 0)
        return negativeValue(CleanupRange);
    return QString();
}

} // namespace vek::rest
