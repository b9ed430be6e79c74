#include "common/rest/certmanager.h"

#include "common/log/log.h"
#include "common/rest/baseconfig.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <optional>

namespace vek::rest {

namespace {

const QString CertsPath = QStringLiteral("/admin/config/certs");

std::optional<QByteArray> readFile(const QString &path)
{
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

} // namespace

CertManager::CertManager(QObject *parent)
    : QObject(parent)
{
}

CertManager::~CertManager() = default;

void CertManager::setup(BaseConfig *database)
{
    const QString stored = database->fetchParameter(CertsPath);
    load(QJsonDocument::fromJson(stored.toUtf8()).object().toVariantMap());
}

QStringList CertManager::certificateNames() const
{
    QReadLocker lock(&m_lock);
    return m_certificates.keys();
}

std::shared_ptr<const CertManager::Certificate> CertManager::certificate(const QString &name) const
{
    QReadLocker lock(&m_lock);
    return m_certificates.value(name);
}

void CertManager::onConfig(const QString &key, const QVariantMap &value)
{
    if (key == CertsPath)
        load(value);
}

QStringList CertManager::keys() const
{
    return { CertsPath };
}

void CertManager::load(const QVariantMap &value)
{
    // Files are read before the lock is taken, so readers never wait on the disk.
    QMap<QString, std::shared_ptr<const Certificate>> table;
    for (const QVariant &element : value.value(QStringLiteral("certs")).toList()) {
        const QVariantMap entry = element.toMap();
        const QString name = entry.value(QStringLiteral("name")).toString();
        const QString certPath = entry.value(QStringLiteral("cert")).toString();
        const QString keyPath = entry.value(QStringLiteral("key")).toString();
        const std::optional<QByteArray> chain = readFile(certPath);
        const std::optional<QByteArray> key = readFile(keyPath);
        auto certificate = std::make_shared<Certificate>();
        if (chain)
            certificate->chain = QSslCertificate::fromData(*chain, QSsl::Pem);
        if (!key || certificate->chain.isEmpty()) {
            VEK_LOG_WARNING(4849, "common.rest", "Certificate left out, its files cannot be read", { "name", name },
                { "cert", certPath }, { "key", keyPath });
            continue;
        }
        certificate->privateKey = *key;
        table.insert(name, std::move(certificate));
    }
    QWriteLocker lock(&m_lock);
    m_certificates.swap(table);
}

} // namespace vek::rest
