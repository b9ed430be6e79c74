// The proxy decision for one connection, against that connection, in one run. No log output is added: the
// decision's DEBUG calls then cost the same level check as in a server logging at INFO.
//   BM_QueryProxy/excluded      a host in the last of 100 subnets, after 100 wildcards that miss
//   BM_QueryProxy/not_excluded  a host that no wildcard and no subnet takes (every entry tried)
//   BM_LoopbackConnect          a QTcpSocket connect to 127.0.0.1 and close, the peer accepting and closing
// The decision should stay small next to the connection: at most a quarter of it.
#include "core/settings/proxyfactory.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>

#include <benchmark/benchmark.h>

#include <unistd.h>

namespace {

// 100 host-name wildcards and 100 IPv4 subnets, interleaved as an administrator's list might be.
QVariantMap setting()
{
    QStringList exclusions;
    for (int n = 0; n < 100; ++n) {
        exclusions << QStringLiteral("*.zone%1.corp.test").arg(n);
        exclusions << QStringLiteral("10.%1.0.0/16").arg(n);
    }
    return { { "enabled", true }, { "server", "proxy.test" }, { "port", 3128 },
        { "exclusion", exclusions.join(u';') } };
}

void BM_QueryProxy(benchmark::State &state, const char *url, QNetworkProxy::ProxyType expected)
{
    vek::core::ProxyFactory factory(setting());
    const QNetworkProxyQuery query { QUrl(QString::fromLatin1(url)) };
    if (factory.queryProxy(query).value(0).type() != expected)
        state.SkipWithError("unexpected decision");
    for (auto _ : state)
        benchmark::DoNotOptimize(factory.queryProxy(query));
}
BENCHMARK_CAPTURE(BM_QueryProxy, excluded, "http://10.99.1.2/scan", QNetworkProxy::NoProxy)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_QueryProxy, not_excluded, "http://192.0.2.1/scan", QNetworkProxy::HttpProxy)
    ->Unit(benchmark::kMicrosecond);

// Accepts on its own thread and closes each connection at once.
class ClosingServer : public QTcpServer
{
protected:
    void incomingConnection(qintptr descriptor) override { ::close(int(descriptor)); }
};

void BM_LoopbackConnect(benchmark::State &state)
{
    QThread thread;
    auto *server = new ClosingServer;
    server->moveToThread(&thread);
    QObject::connect(&thread, &QThread::finished, server, &QObject::deleteLater);
    thread.start();
    quint16 port = 0;
    QMetaObject::invokeMethod(
        server,
        [server, &port] {
            if (server->listen(QHostAddress::LocalHost, 0))
                port = server->serverPort();
        },
        Qt::BlockingQueuedConnection);
    if (port == 0)
        state.SkipWithError("cannot listen on 127.0.0.1");

    for (auto _ : state) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!socket.waitForConnected(5000)) {
            state.SkipWithError("connect failed");
            break;
        }
        socket.close();
    }
    thread.quit();
    thread.wait();
}
BENCHMARK(BM_LoopbackConnect)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
