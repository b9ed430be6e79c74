#pragma once

#include <QHostAddress>
#include <QList>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QRegExp>
#include <QVariantMap>

#include <utility>

namespace vek::core {

// Chooses, connection by connection, between the configured HTTP proxy and a direct connection: hosts
// matched by an exclusion entry (a host-name wildcard, an address or a subnet) are reached directly.
class ProxyFactory : public QNetworkProxyFactory
{
public:
    using Subnet = std::pair<QHostAddress, int>;

    // The setting with its secret fields already decrypted.
    explicit ProxyFactory(const QVariantMap &setting);
    ~ProxyFactory() override;

    // Exactly one entry: the proxy or no proxy.
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &query = QNetworkProxyQuery()) override;

    // The whole text is an IPv4 address or a full-form IPv6 address, either with an optional prefix length.
    static bool isIpAddress(const QString &text);
    static bool matchesExcludedWildcard(const QString &host, const QList<QRegExp> &wildcards);
    static bool isInExcludedSubnet(const QString &host, const QList<Subnet> &subnets);

private:
    QNetworkProxy m_proxy;
    QNetworkProxy m_noProxy;
    QList<QRegExp> m_wildcards;
    QList<Subnet> m_subnets;
};

} // namespace vek::core
