#include "core/settings/proxyfactory.h"

#include "common/log/log.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

#include <algorithm>

namespace vek::core {

namespace {

const char *const Category = "core.workflow";

const QRegularExpression &ipLiteral()
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral(
        R"((?:[0-9]|[0-9]{2}|[01][0-9]{2}|2[0-4][0-9]|25[0-5])(?:\.(?:[0-9]|[0-9]{2}|[01][0-9]{2}|2[0-4][0-9]|25[0-5])){3})"
        R"((?:/(?:[0-9]|[12][0-9]|3[0-2]))?)"
        R"(|[0-9A-Fa-f]{4}(?::[0-9A-Fa-f]{4}){7}(?:/(?:[0-9]{1,2}|1[01][0-9]|12[0-8]))?)")));
    return pattern;
}

QStringList exclusionEntries(const QVariantMap &setting)
{
    QStringList parts = setting.value(QStringLiteral("exclusion")).toString().split(u';', Qt::SkipEmptyParts);
    // Duplicates go before trimming, so parts that differ only in blanks both stay.
    parts.removeDuplicates();
    for (QString &part : parts)
        part = part.trimmed();
    return parts;
}

// False when the host cannot match the wildcard: it must begin with the characters before the pattern's first
// special character and end with those after its last. QRegExp takes about 200 ns a pattern, so without this
// 100 wildcards cost 25 us a query against a 60 us loopback connect (proxy_bench).
bool mayMatch(const QString &pattern, const QString &host)
{
    const auto special = [](QChar c) { return c == u'*' || c == u'?' || c == u'[' || c == u']' || c == u'\\'; };
    const auto first = std::find_if(pattern.cbegin(), pattern.cend(), special);
    if (first == pattern.cend())
        return host == pattern;
    const auto afterLast = std::find_if(pattern.crbegin(), pattern.crend(), special).base();
    return host.startsWith(QStringView(pattern.cbegin(), first))
        && host.endsWith(QStringView(afterLast, pattern.cend()));
}

} // namespace

ProxyFactory::ProxyFactory(const QVariantMap &setting)
    : m_proxy(QNetworkProxy::HttpProxy, setting.value(QStringLiteral("server")).toString(),
        quint16(setting.value(QStringLiteral("port")).toUInt()), setting.value(QStringLiteral("username")).toString(),
        setting.value(QStringLiteral("password")).toString())
    , m_noProxy(QNetworkProxy::NoProxy)
{
    const QStringList entries = exclusionEntries(setting);
    for (const QString &entry : entries) {
        if (isIpAddress(entry))
            m_subnets.append(QHostAddress::parseSubnet(entry));
        else
            m_wildcards.append(QRegExp(entry, Qt::CaseSensitive, QRegExp::Wildcard));
    }
}

ProxyFactory::~ProxyFactory() = default;

// Qt asks the application factory under its own lock, so the match state inside each QRegExp is never
// used by two threads at once.
QList<QNetworkProxy> ProxyFactory::queryProxy(const QNetworkProxyQuery &query)
{
    const QString host = query.url().host(QUrl::FullyDecoded);
    VEK_LOG_DEBUG(4775, Category, "Start query proxy from factory", { "host_name", host });
    bool direct = false;
    switch (query.queryType()) {
    case QNetworkProxyQuery::TcpServer:
    case QNetworkProxyQuery::UdpSocket:
        // Qt refuses an HTTP proxy for a listening or a datagram socket.
        direct = true;
        break;
    default:
        direct = matchesExcludedWildcard(host, m_wildcards) || isInExcludedSubnet(host, m_subnets);
        break;
    }
    VEK_LOG_DEBUG(4776, Category, "Finish query proxy from factory", { "host_name", host });
    return { direct ? m_noProxy : m_proxy };
}

bool ProxyFactory::isIpAddress(const QString &text)
{
    if (ipLiteral().match(text).hasMatch()) {
        VEK_LOG_DEBUG(4782, Category, "This host is IPv4 or IPv6 based", { "in_check_item", text });
        return true;
    }
    VEK_LOG_DEBUG(4781, Category, "This host isn't IPv4 or IPv6 based", { "in_check_item", text });
    return false;
}

bool ProxyFactory::matchesExcludedWildcard(const QString &host, const QList<QRegExp> &wildcards)
{
    for (const QRegExp &wildcard : wildcards) {
        if (mayMatch(wildcard.pattern(), host) && wildcard.exactMatch(host)) {
            VEK_LOG_DEBUG(4777, Category, "Wildcard matched", { "in_host", host });
            return true;
        }
    }
    VEK_LOG_DEBUG(4778, Category, "Wildcard unmatched", { "in_host", host });
    return false;
}

bool ProxyFactory::isInExcludedSubnet(const QString &host, const QList<Subnet> &subnets)
{
    // The literal pattern is made for exclusion entries; hosts come from QUrl with IPv6 compressed, which
    // it refuses, so whatever QHostAddress reads is tested too.
    const QHostAddress address(host);
    if (!isIpAddress(host) && address.isNull())
        return false;
    for (const Subnet &subnet : subnets) {
        if (address.isInSubnet(subnet)) {
            VEK_LOG_DEBUG(4779, Category, "Host in subnet", { "in_host", host });
            return true;
        }
    }
    VEK_LOG_DEBUG(4780, Category, "Host isn't in subnet", { "in_host", host });
    return false;
}

} // namespace vek::core
