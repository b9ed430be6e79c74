/*
 * Checks a webhook settings body against a table that maps each setting to its allowed range. The
 * body must hold exactly the keys of that table: absent keys are reported first, then each value
 * is checked for being a whole number within its range. An empty answer means the body is
 * accepted.
 */
#include "common/rest/webhookvalidator.h"

#include "common/base/commonfunctions.h"
#include "common/rest/validatorterms.h"

#include <cmath>
#include <limits>

namespace vek::rest {

using namespace terms;

namespace {

// Compared as unsigned, so that every negative number is out of range.
WebhookSettingCheck range(quint64 low, quint64 high)
{
    return [low, high](qint64 number) {
        // For example, -1 becomes 18446744073709551615, far above every upper limit in the table.
        const auto value = quint64(number);
        return value >= low && value <= high ? 0 : -1;
    };
}

// The whole part of a finite or infinite double, saturating at the limits of qint64.
qint64 saturated(double whole)
{
    // Converting a double outside the range of qint64 is undefined, hence the tests before the
    // cast. 2^63 itself is already too large, but -2^63 still fits, so only the upper test
    // includes equality.
    constexpr double limit = 9223372036854775808.0; // 2^63
    if (whole >= limit)
        return std::numeric_limits<qint64>::max();
    if (whole < -limit)
        return std::numeric_limits<qint64>::min();
    return qint64(whole);
}

} // namespace

QMap<QString, WebhookSettingCheck> webhookSettingChecks()
{
    return {
        { QStringLiteral("maxretrytime"), range(0, 100) },
        { QStringLiteral("delayduration"), range(50, 60000) },
        { QStringLiteral("delayprogression"), range(0, 60000) },
        { QStringLiteral("transfertimeout"), range(1000, 1800000) },
    };
}

QString WebhookValidator::validate(const QVariantMap &value)
{
    const QMap<QString, WebhookSettingCheck> checks = webhookSettingChecks();
    // Absent keys are gathered and named together, in the sorted order of the map; a bad value
    // ends the check at once.
    QStringList missing;
    for (auto it = checks.constBegin(); it != checks.constEnd(); ++it) {
        if (!value.contains(it.key()))
            missing.append(it.key());
    }
    if (!missing.isEmpty()) {
        return QStringLiteral("%1: %2").arg(
            missing.size() == 1 ? QStringLiteral("Missing key") : QStringLiteral("Missing keys"),
            missing.join(QStringLiteral(", ")));
    }

    for (auto it = value.constBegin(); it != value.constEnd(); ++it) {
        const auto check = checks.constFind(it.key());
        if (check == checks.constEnd())
            return QStringLiteral("Missing validator for key: %1").arg(it.key());
        if (!isNumber(*it))
            return invalidValue(it.key());
        double whole = 0;
        // 50.0 passes as 50 and 50.5 is refused for its fraction. An infinity has fraction 0, so
        // it gets through here and is refused by the range after saturating.
        const double fraction = std::modf(it->toDouble(), &whole);
        if (fraction != 0 || std::isnan(fraction))
            return invalidValue(it.key());
        if ((*check)(saturated(whole)) != 0)
            return invalidValue(it.key());
    }
    return QString();
}

} // namespace vek::rest
