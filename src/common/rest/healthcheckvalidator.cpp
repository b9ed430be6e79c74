/*
 * Checks a health check configuration body before it is stored and answers with an error text, or
 * an empty string when the body is accepted. The keys are examined in a fixed order and the first
 * bad one ends the check, so a caller sees one complaint at a time. Absent keys are skipped.
 */
#include "common/rest/healthcheckvalidator.h"

#include "common/rest/validatorterms.h"

namespace vek::rest {

using namespace terms;

namespace {

// Looks at the held type, not at convertibility: the text "50" and the double 50.0 are both
// refused, although either would convert to a number.
bool isIntegerType(const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return true;
    default:
        return false;
    }
}

QString betweenMessage(int low, int high)
{
    return QStringLiteral("The value must be between %1 and %2").arg(low).arg(high);
}

} // namespace

HealthCheckValidator::HealthCheckValidator(ConfigDb *store)
    : m_store(store)
{
}

QString HealthCheckValidator::validate(const QVariantMap &value)
{
    const QString feature = QStringLiteral("enable_feature");
    if (isConvertible<QString>(value, feature)) {
        // The value is compared as text, so the boolean true passes as "true" and the number 1 as
        // "1"; "TRUE" fails.
        static const QStringList allowed { "true", "false", "0", "1" };
        if (!allowed.contains(value.value(feature).toString()))
            return invalidValue(feature);
    }

    const QString queue = QStringLiteral("scan_queue");
    if (value.contains(queue)) {
        if (!isIntegerType(value.value(queue)))
            return invalidValue(queue);
        bool ok = false;
        const double percent = value.value(queue).toDouble(&ok);
        if (!ok || percent < 0 || percent > 100)
            return betweenMessage(0, 100);
    }

    const QString engines = QStringLiteral("number_active_av_engines");
    if (value.contains(engines)) {
        if (!isIntegerType(value.value(engines)))
            return invalidValue(engines);
        // An empty optional gets the range message too, because the type was already accepted
        // above.
        const std::optional<int> count = toInt(value.value(engines));
        if (!count || *count < 0 || *count > 1000)
            return betweenMessage(0, 1000);
    }

    const QString required = QStringLiteral("required_engines");
    if (value.contains(required)) {
        if (!isConvertible<QVariantList>(value, required))
            return invalidValue(required);
        for (const QVariant &engine : value.value(required).toList()) {
            if (!engine.canConvert<QString>())
                return invalidValue(required);
        }
    }
    return QString();
}

} // namespace vek::rest
