// The server, the direct client and the reference back ends of bench/frontend/run.sh.
//   frontend-host serve <directory> <nginx port> <reference port>
//       the REST back end with a two-block workflow of fake blocks on GET /bench/two, and nginx in front of
//       it with locations of its own: /plain, answering "return 200", and /reference, whose handler
//       connects to <reference port> instead of the back end; prints "ready <back-end port>
//       <nginx master pid>" and runs until SIGTERM or SIGINT
//   frontend-host direct <back-end port> <connections> <seconds>
//       the same request sent straight to the back end, one connection per request as nginx's handler
//       does, from <connections> threads; prints "requests/s <n> p99_ms <n>"
//   frontend-host reference-epoll <port> | reference-pool <port>
//       a reference back end (reference.h) on <port>; prints "ready" and runs until killed
#include "common/base/serviceregistry.h"
#include "common/protocol/rest/BackendMsg.pb.h"
#include "common/protocol/rest/FrontendMsg.pb.h"
#include "common/rest/backend/restbackend.h"
#include "common/rest/backend/restserver.h"
#include "common/rest/backend/restworker.h"
#include "common/workflow/blockregistry.h"
#include "common/workflow/evaluationpool.h"
#include "common/workflow/workflowconfigurationloader.h"
#include "common/workflow/workflowfactory.h"
#include "common/workflow/workflowmanager.h"
#include "fakes/fakeblocks.h"
#include "reference.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTimer>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

const char *const Definition = R"({"triggers": {"rest": {"method": "GET", "url": "/bench/two"}}, "blocks": {
    "start": {"type": "SetVariable", "options": {"name": "state", "value": "ok"}, "transition": {"default": "reply"}},
    "reply": {"type": "Reply", "options": {"code": 200, "body": "ok"}, "transition": {}}}})";

std::atomic<bool> stopRequested { false };

int serve(const QString &directory, quint16 nginxPort, quint16 referencePort)
{
    const QString prefix = directory + QStringLiteral("/prefix");
    const QString nginxDirectory = directory + QStringLiteral("/nginx");
    for (const QString &sub : { QStringLiteral("/prefix/resource"), QStringLiteral("/nginx"), QStringLiteral("/run"),
             QStringLiteral("/logs") })
        QDir().mkpath(directory + sub);
    QFile::link(QStringLiteral("/usr/sbin/nginx"), nginxDirectory + QStringLiteral("/nginx"));
    for (const char *name : { "resourcehandler.raw", "restrict.raw" }) {
        QFile::copy(QStringLiteral(VEK_FAKE_NGINX_DIR "/") + QLatin1String(name),
            prefix + QStringLiteral("/resource/") + QLatin1String(name));
    }
    // The reference location runs the same handler against another port.
    QFile handler(prefix + QStringLiteral("/resource/resourcehandler.raw"));
    QFile reference(prefix + QStringLiteral("/resource/reference.raw"));
    if (!handler.open(QIODevice::ReadOnly) || !reference.open(QIODevice::WriteOnly))
        return 1;
    const QByteArray backEnd = R"(os.getenv("BACKEND_REST_SOCKET"), tonumber(os.getenv("BACKEND_REST_SOCKET_PORT")))";
    QByteArray script = handler.readAll();
    if (!script.contains(backEnd))
        return 1;
    reference.write(script.replace(backEnd, "\"127.0.0.1\", " + QByteArray::number(referencePort)));
    reference.close();
    QFile own(nginxDirectory + QStringLiteral("/bench.conf"));
    if (!own.open(QIODevice::WriteOnly))
        return 1;
    own.write("location = /plain { return 200 \"ok\"; }\n"
              "location = /reference { content_by_lua_file resource/reference.raw; }\n");
    own.close();

    // The definition is read from a file by the system's own loader, which keeps what it parsed by path
    // as it does for the embedded definitions.
    const QString definitionPath = directory + QStringLiteral("/bench_two.workflow");
    QFile definition(definitionPath);
    if (!definition.open(QIODevice::WriteOnly) || definition.write(Definition) < 0)
        return 1;
    definition.close();
    auto loader = QSharedPointer<vek::workflow::WorkflowConfigurationLoader>::create();
    vek::workflow::BlockRegistry blocks;
    vek::test::registerFakeBlocks(blocks);
    vek::workflow::EvaluationPool pool;
    vek::ServiceRegistry services;
    services.add(&pool);
    const QStringList paths { definitionPath };
    vek::workflow::WorkflowFactory factory(
        &services, &blocks, loader, paths, QMap<QString, QString>(), QMap<int, QStringList> { { 0, paths } });
    vek::workflow::WorkflowManager manager(&factory, QVariantMap());
    vek::rest::RestWorker worker(&manager);
    vek::rest::RestServer server(&worker);
    if (!server.listenOnLoopback())
        return 1;

    vek::rest::RestBackend::Settings settings;
    settings.packageName = QStringLiteral("xbench");
    settings.restAddress = QHostAddress(QHostAddress::LocalHost);
    settings.restPort = nginxPort;
    settings.nginxPrefix = prefix;
    settings.nginxDirectory = nginxDirectory;
    settings.pidDirectory = directory + QStringLiteral("/run");
    settings.runtimeDirectory = directory + QStringLiteral("/run");
    settings.includedRestConfig = QStringLiteral("%INCLUDED_CONFIG_LOCATION%");
    settings.nginxLogFile = directory + QStringLiteral("/logs/nginx.log");
    vek::rest::RestBackend backend(&server, &manager, nullptr, settings);
    backend.start();
    while (backend.frontendPid() == 0 && !backend.isFinished())
        QThread::msleep(10);
    if (backend.isFinished()) {
        std::fprintf(stderr, "%s\n", qPrintable(backend.exception()->message()));
        return 1;
    }
    std::printf("ready %u %lld\n", unsigned(server.serverPort()), backend.frontendPid());
    std::fflush(stdout);

    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [] {
        if (stopRequested)
            QCoreApplication::quit();
    });
    poll.start(100);
    QCoreApplication::exec();
    backend.stopAndWait();
    while (manager.runningCount() > 0) {
        QCoreApplication::processEvents();
        QThread::msleep(10);
    }
    return 0;
}

// One request on its own connection; false when no complete answer came.
bool ask(quint16 port, const QByteArray &frame)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && ::send(fd, frame.constData(), size_t(frame.size()), MSG_NOSIGNAL) == frame.size();
    QByteArray answer;
    char buffer[4096];
    ssize_t n = 0;
    while (ok && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        answer.append(buffer, n);
    ::close(fd);
    if (!ok || answer.size() < 4)
        return false;
    vek::protocol::BackendMsg message;
    return message.ParseFromArray(answer.constData() + 4, int(answer.size() - 4)) && message.response().code() == 200;
}

int direct(quint16 port, int connections, int seconds)
{
    vek::protocol::FrontendMsg message;
    auto *head = message.mutable_head();
    head->set_method(vek::protocol::FrontendMsg_Head_Method_HTTP_GET);
    head->set_url("/bench/two");
    head->set_source("127.0.0.1");
    const QByteArray frame = QByteArray::fromStdString(frameOf(message));

    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::vector<double>> latencies(static_cast<size_t>(connections));
    std::atomic<int> failures { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < connections; ++t) {
        threads.emplace_back([&, t] {
            while (Clock::now() < end) {
                const auto start = Clock::now();
                if (!ask(port, frame))
                    ++failures;
                latencies[size_t(t)].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    std::vector<double> all;
    for (const auto &each : latencies)
        all.insert(all.end(), each.begin(), each.end());
    std::sort(all.begin(), all.end());
    const double p99 = all.empty() ? 0 : all[size_t(double(all.size() - 1) * 0.99)];
    std::printf("requests/s %.0f p99_ms %.2f failures %d\n", double(all.size()) / seconds, p99, failures.load());
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() == 5 && args[1] == QLatin1String("serve")) {
        std::signal(SIGTERM, [](int) { stopRequested = true; });
        std::signal(SIGINT, [](int) { stopRequested = true; });
        return serve(args[2], quint16(args[3].toUInt()), quint16(args[4].toUInt()));
    }
    if (args.size() == 5 && args[1] == QLatin1String("direct"))
        return direct(quint16(args[2].toUInt()), args[3].toInt(), args[4].toInt());
    if (args.size() == 3 && (args[1] == QLatin1String("reference-epoll") || args[1] == QLatin1String("reference-pool")))
        return serveReference(quint16(args[2].toUInt()), args[1] == QLatin1String("reference-pool"));
    std::fprintf(stderr,
        "usage: frontend-host serve <directory> <nginx port> <reference port> | direct <port> <connections> "
        "<seconds> | reference-epoll <port> | reference-pool <port>\n");
    return 2;
}
