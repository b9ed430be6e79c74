/*
 * Builds a short-lived certificate chain by running the openssl program step by step and loads the
 * result into Qt's SSL types. The steps hand over files in one directory: the self-signed
 * authority and its key first, then the server's key and request, then the extension file, and the
 * signing step reads the authority, the request and the extensions. A failing step throws, so a
 * returned object holds loaded certificates and a loaded key.
 */
#include "testcertificates.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <stdexcept>

namespace vek::test {

namespace {

const QString OpenSsl = QStringLiteral("/usr/bin/openssl");

void runOpenSsl(const QStringList &arguments)
{
    QProcess process;
    // Merged, the tool's error output reaches the exception text through readAll.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(OpenSsl, arguments);
    // A program that cannot start also ends here, because waitForFinished then returns false.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw std::runtime_error(
            "openssl " + arguments.join(' ').toStdString() + " failed: " + process.readAll().toStdString());
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString());
    return file.readAll();
}

} // namespace

TestCertificates TestCertificates::make(const QString &directory)
{
    const QDir dir(directory);
    TestCertificates result;
    result.caPath = dir.filePath("ca.pem");
    result.certPath = dir.filePath("server.pem");
    result.keyPath = dir.filePath("server.key");
    const QString caKey = dir.filePath("ca.key");
    const QString request = dir.filePath("server.csr");
    const QString extensions = dir.filePath("server.ext");

    // -nodes writes the keys unencrypted, so neither the signing step nor QSslKey has to supply a
    // passphrase.
    const QStringList ecKey { "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes" };
    runOpenSsl(QStringList { "req", "-x509" } + ecKey
        + QStringList { "-keyout", caKey, "-out", result.caPath, "-days", "2", "-subj", "/O=Vek Test/CN=Vek Test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign" });
    runOpenSsl(QStringList { "req" } + ecKey
        + QStringList { "-keyout", result.keyPath, "-out", request, "-subj", "/O=Vek Test/CN=127.0.0.1" });
    QFile ext(extensions);
    if (!ext.open(QIODevice::WriteOnly)
        || ext.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n") < 0)
        throw std::runtime_error("cannot write " + extensions.toStdString());
    // The text must leave QFile's buffer before openssl opens the file by its name.
    ext.close();
    runOpenSsl({ "x509", "-req", "-in", request, "-CA", result.caPath, "-CAkey", caKey, "-CAcreateserial", "-out",
        result.certPath, "-days", "2", "-extfile", extensions });

    result.ca = QSslCertificate(readAll(result.caPath), QSsl::Pem);
    result.cert = QSslCertificate(readAll(result.certPath), QSsl::Pem);
    result.key = QSslKey(readAll(result.keyPath), QSsl::Ec, QSsl::Pem);
    if (result.ca.isNull() || result.cert.isNull() || result.key.isNull())
        throw std::runtime_error("cannot load the test certificates");
    return result;
}

} // namespace vek::test
