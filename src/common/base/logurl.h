#pragma once

#include <QString>
#include <QUrl>

namespace vek {

// Whether the text of a URL for the log keeps the query: a query may carry a signed token.
enum class LogUrlQuery { Keep, Drop };

// The text of a URL for log records: without user name and password, which a configured URL may carry.
QString logUrl(const QUrl &url, LogUrlQuery query = LogUrlQuery::Keep);

// A text that quotes the URL (Qt's network error texts do), with each quote written as logUrl writes it.
QString hideUrlUserInfo(const QString &text, const QUrl &url, LogUrlQuery query = LogUrlQuery::Keep);

} // namespace vek
