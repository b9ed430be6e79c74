/*
 * Decides whether a new certificate list may be stored. The shape of the list is checked first,
 * then each entry with its files, and last whether the certificate chosen in the stored HTTPS
 * settings is still listed. Mistakes in shape or names come back as a text, while a file problem
 * is logged with its path and thrown with one general message. Files are read through
 * CertManager::readPemFile, so the limits here are those that apply when the list is loaded.
 */
#include "common/rest/certsvalidator.h"

#include "common/base/exception.h"
#include "common/log/log.h"
#include "common/rest/baseconfig.h"
#include "common/rest/certmanager.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslCertificate>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace vek::rest {

namespace {

const char *const Category = "common.rest";
const QString CertsKey = QStringLiteral("certs");
const QString SslPath = QStringLiteral("/admin/config/ssl");

[[noreturn]] void throwFileError()
{
    throw RestException(500, QStringLiteral("The cert file is not valid or the file does not exist"));
}

void checkPath(const QString &path)
{
    const QFileInfo info(path);
    // A relative path would depend on the working directory of the process. A folder exists and so
    // passes here; readFile then reports it as unreadable.
    if (info.isRelative() || !info.exists()) {
        VEK_LOG_WARNING(
            4844, Category, "The given path is not absolute or the file does not exist", { "filePath", path });
        throwFileError();
    }
}

QByteArray readFile(
    const QString &path, quint64 msgid, const char *message, quint64 refusalId, const char *refusalMessage)
{
    const CertManager::PemFile file = CertManager::readPemFile(path);
    // A refused file has its read flag unset too, so the refusal must be tested first to log its
    // reason.
    if (!file.refusal.isEmpty()) {
        VEK_LOG_WARNING(refusalId, Category, refusalMessage, { "filePath", path }, { "reason", file.refusal });
        throwFileError();
    }
    if (!file.read) {
        VEK_LOG_WARNING(msgid, Category, message, { "filePath", path });
        throwFileError();
    }
    return file.content;
}

void checkCertificate(const QString &path)
{
    const QByteArray content
        = readFile(path, 4845, "Could not open cert file for reading", 5430, "The cert file is refused");
    if (QSslCertificate::fromData(content, QSsl::Pem).isEmpty()) {
        VEK_LOG_WARNING(4846, Category, "The cert file is not valid", { "filePath", path });
        throwFileError();
    }
}

// An encrypted key counts as unreadable: no password is ever asked for on the terminal.
int supplyNoPassword(char *, int, int, void *)
{
    return 0;
}

void checkPrivateKey(const QString &path)
{
    const QByteArray content
        = readFile(path, 4847, "Could not open private key file for reading", 5431, "The private key file is refused");
    // The buffer refers to the bytes of content without copying them, so content has to outlive
    // it. The size fits an int because readPemFile takes at most 64 KiB.
    const std::unique_ptr<BIO, decltype(&BIO_free)> buffer(
        BIO_new_mem_buf(content.constData(), int(content.size())), &BIO_free);
    // With a null callback OpenSSL would fall back to its own password prompt.
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        buffer ? PEM_read_bio_PrivateKey(buffer.get(), nullptr, supplyNoPassword, nullptr) : nullptr, &EVP_PKEY_free);
    if (!key) {
        // OpenSSL queues errors per thread; entries left behind could be mistaken for the failure
        // of a later call on this thread.
        ERR_clear_error();
        VEK_LOG_WARNING(4848, Category, "The private key file is not valid", { "filePath", path });
        throwFileError();
    }
}

bool isText(const QVariantMap &map, const QString &key)
{
    const auto it = map.constFind(key);
    // Numbers and booleans pass as well, since they convert to text.
    return it != map.constEnd() && it->canConvert<QString>();
}

} // namespace

CertsValidator::CertsValidator(BaseConfig *database)
    : m_database(database)
{
}

QString CertsValidator::validate(const QVariantMap &value)
{
    if (!value.contains(CertsKey))
        return QStringLiteral("Missing key: %1").arg(CertsKey);
    const QVariant certs = value.value(CertsKey);
    if (!certs.canConvert<QVariantList>())
        return QStringLiteral("Invalid value: %1").arg(CertsKey);

    // Filled by checkElement, both to find duplicates and for the HTTPS check after the loop.
    QSet<QString> names;
    for (const QVariant &element : certs.toList()) {
        if (!element.canConvert<QVariantMap>() || !checkElement(element.toMap(), &names))
            return QStringLiteral("Invalid value: %1").arg(CertsKey);
    }

    const QString stored = m_database->fetchParameter(SslPath);
    if (stored.isEmpty())
        return QString();
    const QVariantMap ssl = QJsonDocument::fromJson(stored.toUtf8()).object().toVariantMap();
    if (names.contains(ssl.value(QStringLiteral("cert")).toString()))
        return QString();
    // With HTTPS enabled on "web", a list holding just "mail" is refused here; with HTTPS off the
    // same list is accepted.
    if (ssl.value(QStringLiteral("enabled"), false).toBool())
        return QStringLiteral("Cert is used for HTTPS");
    return QString();
}

bool CertsValidator::checkElement(const QVariantMap &element, QSet<QString> *names) const
{
    if (!isText(element, QStringLiteral("name")))
        return false;
    const QString name = element.value(QStringLiteral("name")).toString();
    // With two entries named "web", the second fails here and validate returns "Invalid value:
    // certs".
    if (names->contains(name) || name == QLatin1String("None"))
        return false;
    names->insert(name);

    // The certificate is examined before the key is looked for.
    const bool filesGiven = !element.contains(QStringLiteral("secret_key"));
    const std::pair<const char *, void (*)(const QString &)> files[] = {
        { "cert", checkCertificate },
        { "key", checkPrivateKey },
    };
    for (const auto &[field, checkContent] : files) {
        // The type of "key" is looked at after the certificate file was examined, so an entry with
        // a bad certificate file and no "key" throws rather than returning false.
        if (!isText(element, QLatin1String(field)))
            return false;
        // For an entry that carries "secret_key", both fields need only be text and no file is
        // opened.
        if (filesGiven) {
            const QString path = element.value(QLatin1String(field)).toString();
            checkPath(path);
            checkContent(path);
        }
    }
    return true;
}

} // namespace vek::rest
