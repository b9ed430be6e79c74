#include "common/base/logurl.h"

namespace vek {

QString logUrl(const QUrl &url, LogUrlQuery query)
{
    const QUrl::FormattingOptions removed
        = query == LogUrlQuery::Drop ? QUrl::RemoveUserInfo | QUrl::RemoveQuery : QUrl::RemoveUserInfo;
    if (url.isValid())
        return url.toString(removed);
    // QUrl gives no text for a URL it could not parse, and its error text quotes the whole input, user
    // information included: what is shown is rebuilt from the parts that carry none.
    QUrl shown;
    shown.setScheme(url.scheme());
    shown.setHost(url.host());
    shown.setPort(url.port());
    shown.setPath(url.path());
    return shown.toString();
}

QString hideUrlUserInfo(const QString &text, const QUrl &url, LogUrlQuery query)
{
    if (url.userInfo().isEmpty() && (query == LogUrlQuery::Keep || !url.hasQuery()))
        return text;
    QString hidden = text;
    const QString shown = logUrl(url, query);
    for (const QUrl::FormattingOptions options :
        { QUrl::FormattingOptions(QUrl::PrettyDecoded), QUrl::FormattingOptions(QUrl::FullyEncoded) }) {
        const QString quoted = url.toString(options);
        if (!quoted.isEmpty())
            hidden.replace(quoted, shown);
    }
    return hidden;
}

} // namespace vek
