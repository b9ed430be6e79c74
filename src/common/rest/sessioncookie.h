#pragma once

#include <QSet>
#include <QString>

namespace vek::rest {

// The SameSite attributes the session cookie may carry; compared exactly.
inline const QSet<QString> sessionCookieSameSiteValues { QStringLiteral("Strict"), QStringLiteral("Lax"),
    QStringLiteral("None") };

} // namespace vek::rest
