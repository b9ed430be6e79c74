/*
 * Decides by scheme, host and port what may be fetched or followed, and strips credential headers,
 * ignoring letter case throughout.
 */
#include "common/base/redirectrules.h"

#include <algorithm>
#include <iterator>

namespace vek {

bool isFetchableUrl(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    // An absent port is -1, so an https URL without a port and one that spells out 443 count as
    // different origins.
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0
        && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port() == b.port();
}

bool isAllowedRedirect(const QUrl &from, const QUrl &to)
{
    const QString target = to.scheme().toLower();
    if (target == QLatin1String("https"))
        return true;
    // From http to http passes; from https to http, or to file, does not.
    return target == QLatin1String("http") && from.scheme().toLower() != QLatin1String("https");
}

void dropCredentialHeaders(QMap<QByteArray, QByteArray> &headers)
{
    static const QByteArray credentials[] = { "authorization", "proxy-authorization", "cookie" };
    // Map keys are case-sensitive, so "Cookie" and "cookie" can both be present; the scan removes
    // both.
    for (auto it = headers.begin(); it != headers.end();) {
        const QByteArray name = it.key().toLower();
        if (std::find(std::begin(credentials), std::end(credentials), name) != std::end(credentials))
            it = headers.erase(it);
        else
            ++it;
    }
}

} // namespace vek
