#pragma once

#include <QByteArray>
#include <QMap>
#include <QUrl>

namespace vek {

// Rules that every downloader of this system applies to the URLs it fetches and the redirects it follows.

// A redirect reply that would be the fifth in a row is not followed.
constexpr qint32 RedirectLimit = 5;

// Only HTTP and HTTPS are fetched: any other scheme (file:, qrc:) would read local files as downloads.
bool isFetchableUrl(const QUrl &url);

bool sameOrigin(const QUrl &a, const QUrl &b);

// A redirect may not lower the transport's security, nor leave HTTP for another scheme (a file:// target
// would read a local file on the server's behalf).
bool isAllowedRedirect(const QUrl &from, const QUrl &to);

// Credentials are for the origin they were given for: a redirect that leaves it drops them.
void dropCredentialHeaders(QMap<QByteArray, QByteArray> &headers);

} // namespace vek
