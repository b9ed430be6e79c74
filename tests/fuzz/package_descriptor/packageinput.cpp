/*
 * Splits a fuzz input into a selector byte and a payload and runs the payload through one of three
 * checks: descriptors without a signature, descriptors signed on the spot, and ZIP files. The
 * checks keep their files in one temporary directory that serves the whole process, so each has to
 * overwrite or clear what an earlier input left there. Calls into the descriptor readers go
 * through guarded, which takes a vek::Exception as a normal refusal and turns other exceptions
 * into an error text. An empty text travels back to the caller when nothing was found.
 */
#include "packageinput.h"

#include "common/base/commonfunctions.h"
#include "common/base/exception.h"
#include "common/update/descriptorparser.h"
#include "common/update/metadescriptor.h"
#include "common/update/packagedescriptor.h"
#include "common/update/packageextracter.h"
#include "common/update/updatepackage.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <sys/stat.h>

#include <exception>
#include <functional>
#include <memory>

namespace vek::test {

namespace {

using namespace vek::update;

// A descriptor that the ZIP inputs are checked against; its entries are what the seeds hold.
const QByteArray ZipDescriptor = "---\n"
                                 "archive:\n"
                                 "  hash: x\n"
                                 "  name: package.zip\n"
                                 "  size: 0\n"
                                 "  url: u\n"
                                 "content_type: engine\n"
                                 "update_method: archive\n"
                                 "db_api: 1\n"
                                 "package_version: 1\n"
                                 "engine:\n"
                                 "  name: n\n"
                                 "  id: eng_1_linux\n"
                                 "  type: av\n"
                                 "files:\n"
                                 "  - hash: 8ed3f6ad685b959ead7022518e1af76cd816f8e8ec7ccdda1ed4018e8f2223f8\n"
                                 "    name: a.txt\n"
                                 "    size: 5\n"
                                 "  - hash: link\n"
                                 "    name: bin/b\n"
                                 "    size: 0\n"
                                 "...\n";

// Made on first use and removed when statics are destroyed at a normal exit. An abort skips that,
// so the files of a failing input stay on disk.
QTemporaryDir &scratch()
{
    static QTemporaryDir dir;
    return dir;
}

// The paths are reused from input to input; truncating drops the tail that a longer earlier
// payload would leave.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(content);
}

// A missing or unreadable file reads as empty, so checkExtracted sees a deleted descriptor as a
// changed one.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Returns the raw SHA-256 signature made with the test's key, or an empty array when the key did
// not load or OpenSSL reported a failure.
QByteArray sign(const QByteArray &data)
{
    // Loaded once, on the first call, and kept for the process. A failed load leaves it null for
    // later calls too.
    static EVP_PKEY *key = [] {
        const QByteArray pem = readFile(QStringLiteral(VEK_TEST_UPDATE_KEY));
        BIO *source = BIO_new_mem_buf(pem.constData(), int(pem.size()));
        EVP_PKEY *loaded = PEM_read_bio_PrivateKey(source, nullptr, nullptr, nullptr);
        BIO_free(source);
        return loaded;
    }();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    size_t length = 0;
    // With a null output buffer EVP_DigestSign signs nothing and only reports the largest size
    // that a signature may take; the second call does the signing.
    if (!key || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1
        || EVP_DigestSign(context.get(), nullptr, &length, reinterpret_cast<const unsigned char *>(data.constData()),
               size_t(data.size()))
            != 1)
        return QByteArray();
    QByteArray signature(qsizetype(length), Qt::Uninitialized);
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &length,
            reinterpret_cast<const unsigned char *>(data.constData()), size_t(data.size()))
        != 1)
        return QByteArray();
    // The second call set length to the real size. An ECDSA signature, for one, can be shorter
    // than the bound asked for first, so the unused tail is cut off.
    return signature.left(qsizetype(length));
}

// Runs work; readers may only fail with vek::Exception. Sets *succeeded when work returned.
QString guarded(const char *what, const std::function<void()> &work, bool *succeeded = nullptr)
{
    try {
        work();
        // Reached only when work returned. A refusal by vek::Exception also gives an empty text,
        // so this flag is what tells the two apart.
        if (succeeded)
            *succeeded = true;
    } catch (const Exception &) {
    } catch (const std::exception &e) {
        return QStringLiteral("%1 let %2 escape").arg(what, e.what());
    } catch (...) {
        return QStringLiteral("%1 let an unknown exception escape").arg(what);
    }
    return QString();
}

// What a parsed descriptor says, to compare two reads.
QString summary(const PackageDescriptor &d)
{
    QStringList parts { d.archiveName(), d.archiveHash(), QString::number(d.archiveSize()), d.archiveUrl(),
        QString::number(qint32(d.contentType())), QString::number(qint32(d.updateMethod())), d.engineId(),
        d.packageVersion(), d.databaseDirectory() };
    // The files are added in the descriptor's own order, so a changed order counts as a difference
    // as well.
    for (const FileInfo &file : d.files())
        parts << file.name << file.hash << QString::number(file.size) << file.url << file.flags;
    return parts.join(QLatin1Char('|'));
}

// Reads the same file three ways and stops at the first that lets a foreign exception out. The
// flag true skips the signature check, which lets the first two reads get past it and on to the
// parsing.
QString checkUnsigned(const QByteArray &payload)
{
    const QString path = scratch().filePath(QStringLiteral("descriptor.yml"));
    writeFile(path, payload);
    QString error = guarded("the unverified read", [&] {
        PackageDescriptor descriptor(path, true);
        descriptor.parse();
    });
    if (error.isEmpty())
        error = guarded("the metadescriptor read", [&] {
            MetaDescriptor meta(path, true);
            meta.parse();
        });
    bool verified = false;
    // The lambda only constructs the parser, so verified becomes true when the constructor alone
    // accepted the file.
    if (error.isEmpty())
        error = guarded(
            "the verified read", [&] { DescriptorParser parser(path, false); }, &verified);
    if (error.isEmpty() && verified)
        return QStringLiteral("a descriptor without the key's signature verified");
    return error;
}

// Signs the text that extractYamlDocument takes from the payload, puts a signature document behind
// it and requires that a verified parse yields just what the signed text says.
QString checkSigned(const QByteArray &payload)
{
    QBuffer device;
    device.setData(payload);
    device.open(QIODevice::ReadOnly);
    const QByteArray signedText = extractYamlDocument(&device);
    // The read leaves the device behind what it consumed; the signature document is inserted at
    // that position.
    const qint64 end = device.pos();
    if (signedText.isEmpty())
        return QString();
    // With end at 40 in a payload of 100 bytes, the file holds bytes 0 to 39, the signature
    // document and then bytes 40 to 99. The input thereby also decides what follows the signature.
    const QByteArray file = payload.left(end) + "---\nsignature: " + sign(signedText).toHex() + '\n' + payload.mid(end);
    const QString path = scratch().filePath(QStringLiteral("signed.yml"));
    const QString alone = scratch().filePath(QStringLiteral("alone.yml"));
    writeFile(path, file);
    writeFile(alone, signedText);

    QString verifiedSummary;
    QString descriptorHash;
    bool verified = false;
    QString error = guarded(
        "the verified parse",
        [&] {
            PackageDescriptor descriptor(path, false);
            descriptor.parse();
            verifiedSummary = summary(descriptor);
            descriptorHash = descriptor.descriptorHash();
        },
        &verified);
    // A refusal is a valid result, since signed text need not be a valid descriptor. Only an
    // accepted one is compared further.
    if (!error.isEmpty() || !verified)
        return error;
    // The hash has to cover the whole file, with the signature document and the tail, and not the
    // signed text alone.
    if (descriptorHash != QString::fromLatin1(QCryptographicHash::hash(file, QCryptographicHash::Sha256).toHex()))
        return QStringLiteral("the descriptor hash is not that of the verified bytes");
    // Whatever was parsed must be the signed text's own document.
    QString aloneSummary;
    error = guarded("the read of the signed text", [&] {
        PackageDescriptor descriptor(alone, true);
        descriptor.parse();
        aloneSummary = summary(descriptor);
    });
    // If the signed text is refused when read alone, aloneSummary stays empty. It then differs
    // from verifiedSummary, which holds at least its separators, so this case is reported too.
    if (error.isEmpty() && aloneSummary != verifiedSummary)
        return QStringLiteral("parsed %1, but the signed text says %2").arg(verifiedSummary, aloneSummary);
    return error;
}

// Extraction must leave the outside alone, make no link and never a group- or other-writable file.
QString checkExtracted(const QString &root, const QString &target)
{
    // entryList sorts by name, which fixes the order of the expected list. Hidden and System bring
    // in dot files and broken links, which would be left out otherwise.
    const QStringList top = QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    if (top != QStringList { QStringLiteral("outside"), QStringLiteral("package") })
        return QStringLiteral("extraction wrote beside the folder: %1").arg(top.join(','));
    // The link planted by checkZip leads here: an entry named link/x that was written through it
    // would show up in this folder.
    if (!QDir(root + QStringLiteral("/outside"))
             .isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        return QStringLiteral("extraction wrote through the link in the folder");
    if (readFile(target + QStringLiteral("/packagedescriptor.yml")) != ZipDescriptor)
        return QStringLiteral("extraction replaced the descriptor");
    // Without FollowSymlinks the walk does not descend through links.
    QDirIterator it(
        target, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat info;
        // lstat describes the entry itself, where stat would follow a link and hide it.
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
            continue;
        if (S_ISLNK(info.st_mode) && path != target + QStringLiteral("/link"))
            return QStringLiteral("extraction made a link: %1").arg(path);
        // The planted descriptor passes through this test as well, so the process needs a umask
        // that clears both write bits, such as 022.
        if (S_ISREG(info.st_mode) && (info.st_mode & (S_IWGRP | S_IWOTH)))
            return QStringLiteral("extraction made a writable file: %1").arg(path);
    }
    return QString();
}

// Makes run callable from here, so the extraction is finished when the call returns.
class InlineExtracter : public PackageExtracter
{
public:
    using PackageExtracter::PackageExtracter;
    using PackageExtracter::run;
};

// Puts the payload through the validation against ZipDescriptor and then through the extraction,
// and finally inspects what is on disk.
QString checkZip(const QByteArray &payload)
{
    const QString root = scratch().filePath(QStringLiteral("zip"));
    const QString target = root + QStringLiteral("/package");
    // Files that an earlier input extracted would be taken for this one's, so the tree is built
    // anew each time.
    QDir(root).removeRecursively();
    QDir().mkpath(target);
    QDir().mkpath(root + QStringLiteral("/outside"));
    // A link that leads out of the folder, for entries that would write through it.
    QFile::link(QStringLiteral("../outside"), target + QStringLiteral("/link"));
    writeFile(target + QStringLiteral("/packagedescriptor.yml"), ZipDescriptor);
    writeFile(target + QStringLiteral("/package.zip"), payload);

    QString error = guarded("the archive check", [&] {
        UpdatePackage package(QDir(target), QStringLiteral("packagedescriptor.yml"), true);
        package.validateArchive(UpdatePackage::Uploaded, QString());
    });
    // A validation that refuses with vek::Exception does not end the check: the extraction has to
    // keep its rules for such archives too.
    if (!error.isEmpty())
        return error;

    QFile::remove(target + QStringLiteral("/package.zip"));
    writeFile(target + QStringLiteral("/upload.zip"), payload);
    // Starts at a value other than the one expected below, so an extracter that leaves the state
    // alone is noticed.
    PackageState state = PackageState::Downloaded;
    InlineExtracter extracter(new QFile(target + QStringLiteral("/upload.zip")), &state);
    extracter.run();
    if (state != PackageState::TemporarilyFailed)
        return QStringLiteral("the extracter wrote state %1").arg(qint32(state));
    // Only a successful extraction has to remove its ZIP file; after a failure it may stay.
    if (extracter.succeeded() && QFile::exists(target + QStringLiteral("/upload.zip")))
        return QStringLiteral("a complete extraction kept the ZIP file");
    return checkExtracted(root, target);
}

} // namespace

QString checkPackageInput(const uint8_t *data, size_t size)
{
    // An empty input has no selector byte, and size - 1 below would wrap around.
    if (size == 0 || !scratch().isValid())
        return QString();
    const QByteArray payload(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    // The remainder gives each byte value a check. The letter P, with which a ZIP file starts, is
    // 80 and gives 2, the ZIP check.
    switch (data[0] % 3) {
    case 0:
        return checkUnsigned(payload);
    case 1:
        return checkSigned(payload);
    default:
        return checkZip(payload);
    }
}

} // namespace vek::test
