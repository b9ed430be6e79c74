#pragma once

#include <QString>
#include <QUrl>

namespace vek {

// The text of a URL for log records: without user name and password, which a configured URL may carry.
QString logUrl(const QUrl &url);

// A text that quotes the URL (Qt's network error texts do), with each quote written as logUrl writes it.
QString hideUrlUserInfo(const QString &text, const QUrl &url);

} // namespace vek
