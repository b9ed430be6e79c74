#include "common/update/descriptorparser.h"

#include "common/base/commonfunctions.h"
#include "common/base/exception.h"
#include "common/base/regularfile.h"
#include "common/log/log.h"
#include "common/update/updatedownloader.h"
#include "common/update/yamldocuments.h"

#include <QBuffer>
#include <QFile>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <yaml-cpp/yaml.h>

#include <memory>

namespace vek::update {

namespace {

const QString CertificatePath = QStringLiteral(":/update/certificate.pem");
const QString Category = QStringLiteral("common.update");
// What of a refused descriptor's bytes its exception quotes: enough to recognise the file, and a huge one
// does not become a huge message and log record.
constexpr qsizetype QuotedBytes = 256;
constexpr qint64 ReadChunkBytes = 64 * 1024;

template <typename T, void (*Free)(T *)>
using OpenSslPtr = std::unique_ptr<T, std::integral_constant<decltype(Free), Free>>;

bool verifyWithCertificate(QByteArrayView data, const QByteArray &signature, const QByteArray &certificate)
{
    OpenSslPtr<BIO, BIO_free_all> source(BIO_new_mem_buf(certificate.constData(), int(certificate.size())));
    if (!source)
        return false;
    OpenSslPtr<X509, X509_free> x509(PEM_read_bio_X509(source.get(), nullptr, nullptr, nullptr));
    if (!x509)
        return false;
    OpenSslPtr<EVP_PKEY, EVP_PKEY_free> key(X509_get_pubkey(x509.get()));
    OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
    if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1
        || EVP_DigestVerifyUpdate(context.get(), data.data(), size_t(data.size())) != 1)
        return false;
    return EVP_DigestVerifyFinal(
               context.get(), reinterpret_cast<const unsigned char *>(signature.constData()), size_t(signature.size()))
        == 1;
}

// The signed text of a descriptor and the bytes that follow it.
struct SignedSplit
{
    QByteArray signedText;
    QByteArray following;
    qsizetype signedFrom = 0; // where the signed text starts in the content
};

SignedSplit splitSigned(const QByteArray &content)
{
    QBuffer device;
    device.setData(content);
    device.open(QIODevice::ReadOnly);
    SignedSplit split;
    split.signedText = extractYamlDocument(&device);
    split.signedFrom = device.pos() - split.signedText.size();
    split.following = content.mid(device.pos());
    device.close();
    return split;
}

QString quoted(const QByteArray &content)
{
    if (content.size() <= QuotedBytes)
        return QString::fromLatin1(content);
    return QStringLiteral("%1... (%2 bytes)")
        .arg(QString::fromLatin1(content.left(QuotedBytes)), QString::number(content.size()));
}

Exception invalidDescriptor(const QByteArray &content, const YAML::Exception &e)
{
    return Exception(QStringLiteral("Descriptor is invalid. data=%1, reason='%2'")
                         .arg(quoted(content), QString::fromStdString(e.what())));
}

Exception tooLarge(const QString &path)
{
    return Exception(QStringLiteral("Descriptor is larger than %1 bytes: %2")
                         .arg(QString::number(UpdateDownloader::MaxDescriptorBytes), path));
}

// At most one byte past the limit, whatever size the file showed before: it may grow, or show none.
QByteArray readAtMost(QFile &file, qint64 limit)
{
    QByteArray content;
    QByteArray chunk;
    do {
        chunk = file.read(qMin(ReadChunkBytes, limit + 1 - content.size()));
        content += chunk;
    } while (!chunk.isEmpty() && content.size() <= limit);
    return content;
}

// A document that names a signature is the signature document, whatever it sits in.
bool isSignatureDocument(const YAML::Node &document)
{
    return document.IsMap() && document["signature"].IsDefined();
}

} // namespace

DescriptorParser::DescriptorParser(const QString &path, bool skipSignature, Links links)
    : m_path(path)
    , m_skipSignature(skipSignature)
{
    // Without waiting, and only a regular file is read: a FIFO (or a link that leads to one) would hold
    // this thread for as long as no writer comes or sends, a pickup checker among them, and with it the
    // core's stop.
    QFile file;
    // Unbuffered: a read asks for no more than the bound leaves.
    const QString error = openRegularFile(path, file, QIODevice::ReadOnly | QIODevice::Unbuffered, links);
    if (!error.isEmpty()) {
        if (error.contains(QStringLiteral("No such file or directory")))
            VEK_LOG_DEBUG(
                5120, Category, "Error opening descriptor file", { "path", path }, { "file.errorString()", error });
        else
            VEK_LOG_INFO(
                851, Category, "Error opening descriptor file", { "path", path }, { "file.errorString()", error });
        throw Exception(QStringLiteral("Parsing descriptor error: %1 (%2)").arg(path, error));
    }
    if (file.size() > UpdateDownloader::MaxDescriptorBytes)
        throw tooLarge(path);
    m_content = readAtMost(file, UpdateDownloader::MaxDescriptorBytes);
    file.close();
    if (m_content.size() > UpdateDownloader::MaxDescriptorBytes)
        throw tooLarge(path);
    if (m_content.isEmpty())
        throw Exception(QStringLiteral("Descriptor content is invalid") + path);

    const QByteArray signature = loadDocuments();
    if (!m_skipSignature)
        verifySignature(signature, loadCertificate());
}

DescriptorParser::~DescriptorParser() = default;

void DescriptorParser::parse() { }

QByteArray DescriptorParser::loadDocuments()
{
    try {
        if (m_skipSignature) {
            const std::vector<YAML::Node> documents = loadYamlDocuments(m_content);
            if (documents.empty())
                throw Exception(QStringLiteral("Descriptor is invalid. data=%1").arg(quoted(m_content)));
            root = documents.front();
            return {};
        }
        const QByteArray following = loadSignedDocument();
        // Nothing signed: verification fails whatever follows.
        if (m_signedSize == 0)
            return {};
        const std::vector<YAML::Node> rest = loadYamlDocuments(following);
        if (rest.empty())
            return {};
        YAML::Node signatureDocument = rest.front();
        return QByteArray::fromHex(QByteArray::fromStdString(signatureDocument["signature"].as<std::string>()));
    } catch (const YAML::Exception &e) {
        throw invalidDescriptor(m_content, e);
    }
}

// Only what the signature covers is read as the descriptor: text before it could otherwise become
// document 1 without being signed. Returns the bytes that follow the signed text.
QByteArray DescriptorParser::loadSignedDocument()
{
    const SignedSplit split = splitSigned(m_content);
    m_signedFrom = split.signedFrom;
    m_signedSize = split.signedText.size();
    if (split.signedText.isEmpty())
        return split.following;
    const std::vector<YAML::Node> documents = loadYamlDocuments(split.signedText);
    if (documents.empty())
        throw Exception(QStringLiteral("Descriptor is invalid. data=%1").arg(quoted(m_content)));
    root = documents.front();
    return split.following;
}

QByteArray DescriptorParser::loadCertificate()
{
    QFile file(CertificatePath);
    if (!file.open(QIODevice::ReadOnly)) {
        VEK_LOG_ERROR(852, Category, "Could not open cert file", { "key", CertificatePath });
        throw Exception(QStringLiteral("Error opening cert key"));
    }
    return file.readAll();
}

QByteArrayView DescriptorParser::signedPart() const
{
    // Never loaded (an empty reader): nothing is signed.
    if (m_signedSize < 0)
        return {};
    return QByteArrayView(m_content).sliced(m_signedFrom, m_signedSize);
}

void DescriptorParser::verifySignature(const QByteArray &signature, const QByteArray &certificate)
{
    if (m_skipSignature) {
        // Read without the check, root and the fields taken from it may come from text the signature does
        // not cover: load as the check would have, and keep that load only once it verifies.
        DescriptorParser checked;
        checked.m_content = m_content;
        try {
            checked.loadSignedDocument();
        } catch (const YAML::Exception &e) {
            throw invalidDescriptor(m_content, e);
        }
        checked.verifySignature(signature, certificate);
        // Rebound, not assigned: assigning a node rewrites the node that copies of this descriptor share.
        root.reset(checked.root);
        m_signedFrom = checked.m_signedFrom;
        m_signedSize = checked.m_signedSize;
        m_skipSignature = false;
        parse();
        return;
    }
    const QByteArrayView signedText = signedPart();
    const bool valid = !signedText.isEmpty() && !isSignatureDocument(root)
        && verifyWithCertificate(signedText, signature, certificate);
    // A failed check leaves its reasons on this thread's OpenSSL error queue; they must not reach the next user.
    ERR_clear_error();
    if (!valid)
        throw Exception(QStringLiteral("Descriptor signature invalid: ") + quoted(m_content));
}

} // namespace vek::update
