#pragma once

#include <QSslCertificate>
#include <QSslKey>
#include <QString>

namespace vek::test {

// A throw-away certificate authority and a server certificate for 127.0.0.1 signed by it, made with the
// openssl tool into a directory that the caller owns.
struct TestCertificates
{
    QString caPath; // PEM
    QString certPath; // PEM
    QString keyPath; // PEM, unencrypted
    QSslCertificate ca;
    QSslCertificate cert;
    QSslKey key;

    // Throws std::runtime_error when the tool fails.
    static TestCertificates make(const QString &directory);
};

} // namespace vek::test
