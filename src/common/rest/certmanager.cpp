/*
 * Keeps a table from certificate name to parsed chain and raw key, and rebuilds it as a whole when
 * the stored list is set up or changes. Both setup and onConfig end in load, which reads the files
 * through readPemFile, fills a new table and swaps it in under the write lock. A reader holds the
 * read lock just long enough to copy a shared pointer, so a certificate already handed out
 * outlives the replacement of its entry.
 */
#include "common/rest/certmanager.h"

#include "common/base/regularfile.h"
#include "common/log/log.h"
#include "common/rest/baseconfig.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>
#include <unistd.h>

namespace vek::rest {

namespace {

const QString CertsPath = QStringLiteral("/admin/config/certs");

} // namespace

CertManager::PemFile CertManager::readPemFile(const QString &path)
{
    PemFile file;
    QString error;
    const int fd = openRegularFile(path, nullptr, &error);
    if (fd < 0) {
        // What cannot be opened, and a folder, is unreadable as it always was; anything else is refused.
        struct stat found;
        // For a missing file stat fails, so refusal stays empty and read stays false; for a FIFO
        // the refusal carries the error text.
        if (::stat(QFile::encodeName(path).constData(), &found) == 0 && !S_ISREG(found.st_mode)
            && !S_ISDIR(found.st_mode))
            file.refusal = error;
        return file;
    }
    file.refusal = readRegularFile(fd, MaxPemFileBytes, &file.content);
    ::close(fd);
    file.read = file.refusal.isEmpty();
    return file;
}

CertManager::CertManager(QObject *parent)
    : QObject(parent)
{
}

CertManager::~CertManager() = default;

void CertManager::setup(BaseConfig *database)
{
    const QString stored = database->fetchParameter(CertsPath);
    // Text that is not a JSON object parses to an empty map, which leaves the table empty.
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
        const PemFile chain = readPemFile(certPath);
        const PemFile key = readPemFile(keyPath);
        // Tested before the read flag, because a refused file is also unread and would otherwise
        // get the less exact message below. When both files are refused, the log names the
        // certificate file.
        if (!chain.refusal.isEmpty() || !key.refusal.isEmpty()) {
            const bool certRefused = !chain.refusal.isEmpty();
            VEK_LOG_WARNING(5432, "common.rest", "Certificate left out, a file of it is refused", { "name", name },
                { "filePath", certRefused ? certPath : keyPath },
                { "reason", certRefused ? chain.refusal : key.refusal });
            continue;
        }
        auto certificate = std::make_shared<Certificate>();
        if (chain.read)
            certificate->chain = QSslCertificate::fromData(chain.content, QSsl::Pem);
        // The chain is empty when its file was not read or held no PEM certificate. The entry
        // alone is skipped and the rest of the list still loads.
        if (!key.read || certificate->chain.isEmpty()) {
            VEK_LOG_WARNING(4849, "common.rest", "Certificate left out, its files cannot be read", { "name", name },
                { "cert", certPath }, { "key", keyPath });
            continue;
        }
        certificate->privateKey = key.content;
        // Of two usable entries with one name, the later replaces the earlier.
        table.insert(name, std::move(certificate));
    }
    QWriteLocker lock(&m_lock);
    // The old table moves into the local variable, which is destroyed after the lock, so old
    // certificates are released without holding up readers.
    m_certificates.swap(table);
}

} // namespace vek::rest
