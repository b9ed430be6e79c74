/*
 * Checks the update address first and the optional mode second, and throws at the first one that
 * fails, so a call that returns at all returns an empty string.
 */
#include "common/rest/updateurlvalidator.h"

#include "common/base/exception.h"
#include "common/log/log.h"

#include <QRegularExpression>

namespace vek::rest {

QString UpdateUrlValidator::validate(const QVariantMap &value)
{
    const char *const category = "common.update";
    const QString badSource = QStringLiteral("Missing / invalid format update source info");
    const auto url = value.constFind(QStringLiteral("updateurl"));
    if (url == value.constEnd()) {
        VEK_LOG_DEBUG(3584, category, "Missing update source info");
        throw RestException(400, badSource);
    }
    static const QRegularExpression address(QStringLiteral(R"(^[a-zA-Z]{3,9}:\/\/[^\s]+$)"));
    if (!address.match(url->toString()).hasMatch()) {
        VEK_LOG_DEBUG(3585, category, "Invalid update source info");
        throw RestException(400, badSource);
    }
    const auto mode = value.constFind(QStringLiteral("updatemode"));
    // A missing mode is accepted; a present one is compared with case, so "Online" is refused.
    if (mode != value.constEnd() && mode->toString() != QLatin1String("online")
        && mode->toString() != QLatin1String("offline")) {
        VEK_LOG_DEBUG(3586, category, "Invalid update mode info");
        throw RestException(400, QStringLiteral("Invalid update mode info"));
    }
    return QString();
}

} // namespace vek::rest
