/*
 * Checks settings maps before they are accepted: each validate() returns an empty string for a
 * good value and an error text otherwise, and keeps nothing between calls.
 */
#include "common/rest/sessionvalidators.h"

#include "common/rest/sessioncookie.h"
#include "common/rest/validatorterms.h"

namespace vek::rest {

using namespace terms;

namespace {

const QString InvalidParameters = QStringLiteral("INVALID_PARAMETERS");

bool hasFinished(const QVariantMap &value)
{
    return isConvertible<bool>(value, QStringLiteral("finished"));
}

} // namespace

QString WelcomeWizardValidator::validate(const QVariantMap &value)
{
    return hasFinished(value) ? QString() : InvalidParameters;
}

QString IntroPageValidator::validate(const QVariantMap &value)
{
    if (!hasFinished(value))
        return InvalidParameters;
    if (!isConvertible<int>(value, QStringLiteral("version")))
        return QStringLiteral("INVALID_PARAMETERS: version");
    return QString();
}

QString SessionCookieValidator::validate(const QVariantMap &value)
{
    // A missing "samesite" reads as an empty string, so it gets the same lookup in the list as a
    // wrong one.
    return sessionCookieSameSiteValues.contains(value.value(QStringLiteral("samesite")).toString()) ? QString()
                                                                                                    : InvalidParameters;
}

QString SessionValidator::validate(const QVariantMap &value)
{
    using Check = std::function<bool(const QVariant &)>;
    // Checked in this order. For the absolute time-out, a value toInt cannot read becomes -1 and
    // fails the same test as a negative number, while 0 passes.
    const std::pair<const char *, Check> rules[] = {
        { "allowCrossIpSessions", isExactBool },
        { "allowDuplicateSession", isExactBool },
        { "sessionTimeout", isInt },
        { "absoluteSessionTimeout", [](const QVariant &seconds) { return toInt(seconds).value_or(-1) >= 0; } },
    };
    for (const auto &[key, check] : rules) {
        const QString answer = checkRequired(value, QLatin1String(key), check);
        // The first failing rule gives the answer, so later keys stay unchecked.
        if (!answer.isEmpty())
            return answer;
    }
    return QString();
}

} // namespace vek::rest
