#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <utility>

// Update packages for tests. Descriptors are signed with the key of the test certificate made at build
// time; a test program verifies them when it links vek_update_test_certificate (the certificate as
// ":/update/certificate.pem") beside vek_testsupport_package. Helpers throw std::runtime_error on failure.
namespace vek::test {

// The SHA-256 signature of data under the test key, as raw bytes (made by the openssl tool).
QByteArray testSignature(const QByteArray &data);
// The signed text followed by its signature document ("---", "signature: <hex>").
QByteArray signDescriptor(const QByteArray &document);
// Lower-case hexadecimal SHA-256.
QString sha256Hex(const QByteArray &data);

// One entry of a test ZIP archive.
struct ZipEntry
{
    QString name;
    QByteArray content; // for a link, the path it points to
    QFileDevice::Permissions permissions
        = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    bool symbolicLink = false;
    // When not negative, the uncompressed size the archive states (the content is stored as it is, with the
    // CRC of the whole content).
    qint64 statedSize = -1;
};

// Writes the entries in order; names are taken as they are (duplicates, "../", "/abs" included).
void writeZip(const QString &path, const QList<ZipEntry> &entries);
// Writes one entry that inflates to size zero bytes (below 4 GiB), in a fraction of the time deflating them
// would take.
void writeZipBomb(const QString &path, const QString &name, qint64 size);
// Runs /usr/bin/zip with the arguments in the directory; for archives as Info-ZIP writes them.
void runZipTool(const QString &directory, const QStringList &arguments);

// A package: its descriptor fields and its files. The defaults describe a valid engine package of update
// method "archive" whose archive is "package.zip".
class TestPackage
{
public:
    enum class Signing { Signed, Unsigned };

    // One listed file; empty hash and negative size list the content's own.
    struct File
    {
        QString name;
        QByteArray content;
        QString hash;
        qint64 size = -1;
        QString url;
        QString flags;

        QString listedHash() const;
        qint64 listedSize() const;
    };

    TestPackage();

    // A descriptor field by its dotted key ("archive.name", "engine.id", "content_type" …) and its YAML
    // value as written; an empty value writes the key without a value. Replaces the field in place.
    TestPackage &set(const QString &key, const QString &value);
    TestPackage &remove(const QString &key);
    QString field(const QString &key) const;
    TestPackage &addFile(const QString &name, const QByteArray &content);

    QList<File> files;

    // The files as archive entries, named as the update method names them (name, or hash for "file").
    QList<ZipEntry> archiveEntries() const;
    // The first document, "---" through "..."; archive.hash and archive.size, unless set, describe archive.
    QByteArray document(const QByteArray &archive = QByteArray()) const;

    // Writes archiveEntries() (or the given entries) as the archive, then "packagedescriptor.yml" describing
    // it; returns the descriptor's path. The folder is created.
    QString write(const QString &folder, Signing signing = Signing::Signed) const;
    QString write(const QString &folder, const QList<ZipEntry> &entries, Signing signing = Signing::Signed) const;
    // Writes each file under its listed hash (the layout of update method "file"), and the descriptor.
    QString writeLooseFiles(const QString &folder, Signing signing = Signing::Signed) const;
    // Writes only the descriptor, describing the archive bytes given.
    QString writeDescriptor(const QString &folder, const QByteArray &archive, Signing signing) const;

private:
    QList<std::pair<QString, QString>> m_fields;
    QSet<QString> m_removed;
};

} // namespace vek::test
