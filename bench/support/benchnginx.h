#pragma once

#include "testcertificates.h"

#include <QList>
#include <QProcess>
#include <QString>
#include <QUrl>

#include <vector>

namespace vek::bench {

// One server block of the benchmark's nginx: its body without the listen line, plain or TLS.
struct NginxServer
{
    QString body;
    bool tls = false;
    quint16 port = 0; // a free loopback port, set by start()

    QUrl url(const QString &path) const;
};

// Debian's nginx in the foreground on 127.0.0.1, as the real HTTP server that benchmarks measure against.
// Its configuration, logs and temporary files live in the caller's directory.
class BenchNginx
{
public:
    BenchNginx() = default;
    ~BenchNginx();
    BenchNginx(const BenchNginx &) = delete;
    BenchNginx &operator=(const BenchNginx &) = delete;

    // Gives each server a port, starts nginx and waits until every port answers; throws std::runtime_error.
    void start(const QString &directory, QList<NginxServer> &servers, const vek::test::TestCertificates &certificates);
    void stop();

private:
    QProcess m_process;
};

// Makes the default TLS configuration trust the certificates' CA, as the benchmark's clients must.
void trustCa(const vek::test::TestCertificates &certificates);

// The middle of the values (the upper one of an even count); 0 for none.
double median(std::vector<double> values);

} // namespace vek::bench
