/*
 * Builds update packages on disk: ZIP archives through QuaZip, YAML descriptors as plain text, and
 * signatures through the openssl program. A TestPackage collects fields and files in memory. Its
 * write methods put out the archive first and read it back, then document() fills in the size and
 * hash of those bytes, and the text is signed if asked and saved beside the archive. The ZIP
 * writers also work on their own, for entries with odd names, a misstated size or a huge inflated
 * size.
 */
#include "packagefixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <sys/stat.h>
#include <zlib.h>

#include <stdexcept>

namespace vek::test {

namespace {

const QString DescriptorName = QStringLiteral("packagedescriptor.yml");

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString());
    return file.readAll();
}

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

// Feeds input to the program and returns its standard output. A timeout of 60000 ms, a crash or a
// nonzero exit code throws with the program's error output, so callers need no check of their own.
QByteArray run(const QString &program, const QStringList &arguments, const QString &directory = QString(),
    const QByteArray &input = QByteArray())
{
    QProcess process;
    process.setWorkingDirectory(directory);
    process.start(program, arguments);
    process.write(input);
    // Closing the channel marks the end of input; a program that reads until then would otherwise
    // wait for the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw std::runtime_error(program.toStdString() + " " + arguments.join(' ').toStdString()
            + " failed: " + process.readAllStandardError().toStdString());
    return process.readAllStandardOutput();
}

// A YAML double-quoted scalar, so that any name survives.
QString quoted(const QString &text)
{
    QString escaped = text;
    // Backslashes are doubled first. In the other order, those added before quotes would be
    // doubled as well. The text a"b\c becomes "a\"b\\c".
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('"'), QLatin1String("\\\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

// The value goes in unescaped, so document() passes file names and URLs through quoted() first.
QString line(const QString &indent, const QString &key, const QString &value)
{
    return indent + key + (value.isEmpty() ? QStringLiteral(":\n") : QStringLiteral(": ") + value + '\n');
}

} // namespace

QByteArray testSignature(const QByteArray &data)
{
    // No file is named, so openssl signs what arrives on standard input and writes the raw
    // signature to standard output.
    return run(QStringLiteral("/usr/bin/openssl"),
        { QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-sign"),
            QStringLiteral(VEK_TEST_UPDATE_KEY) },
        QString(), data);
}

QByteArray signDescriptor(const QByteArray &document)
{
    // The signature covers exactly the bytes of document; the "---" that opens the signature part
    // is not included.
    return document + "---\nsignature: " + testSignature(document).toHex() + '\n';
}

QString sha256Hex(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

void writeZip(const QString &path, const QList<ZipEntry> &entries)
{
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdCreate))
        throw std::runtime_error("cannot create " + path.toStdString());
    for (const ZipEntry &entry : entries) {
        QuaZipNewInfo info(entry.name);
        info.setPermissions(entry.permissions);
        // The upper 16 bits of the external attributes hold the Unix mode. This assignment
        // replaces the permissions set above and marks the entry as a link.
        if (entry.symbolicLink)
            info.externalAttr = quint32(S_IFLNK | 0777) << 16;
        // Zero counts as a stated size too; only a negative value leaves the size to QuaZip.
        const bool lies = entry.statedSize >= 0;
        const quint32 crc = quint32(
            ::crc32(0, reinterpret_cast<const Bytef *>(entry.content.constData()), uInt(entry.content.size())));
        if (lies)
            info.uncompressedSize = ulong(entry.statedSize);
        QuaZipFile file(&zip);
        // The final true selects raw mode, in which QuaZip takes the size and CRC from the caller
        // instead of working them out from the data. Method 0 stores the content uncompressed, so
        // it can be written as it is.
        const bool opened = lies ? file.open(QIODevice::WriteOnly, info, nullptr, crc, 0, 0, true)
                                 : file.open(QIODevice::WriteOnly, info);
        if (!opened || file.write(entry.content) != entry.content.size())
            throw std::runtime_error("cannot write entry " + entry.name.toStdString());
        file.close();
        // Closing finishes the entry, so its errors show only now.
        if (file.getZipError() != ZIP_OK)
            throw std::runtime_error("cannot close entry " + entry.name.toStdString());
    }
    zip.close();
    if (zip.getZipError() != ZIP_OK)
        throw std::runtime_error("cannot close " + path.toStdString());
}

void writeZipBomb(const QString &path, const QString &name, qint64 size)
{
    // A block of zeros deflated up to a full flush decodes without what came before it, so its deflated form
    // is repeated instead of deflating every block; the CRCs of the blocks are combined the same way.
    constexpr qint64 BlockSize = 1024 * 1024;
    const QByteArray zeros(BlockSize, '\0');
    z_stream stream = {};
    // Negative window bits produce raw deflate data without the zlib header and trailer, which is
    // the form a ZIP entry holds.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("cannot deflate");
    // Deflates the first length zeros in a single call, so length may not exceed BlockSize. The
    // calls share one stream, so the one with Z_FINISH must come last.
    const auto deflated = [&](qint64 length, int flush) {
        QByteArray out(int(deflateBound(&stream, uLong(length))) + 16, Qt::Uninitialized);
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.constData()));
        stream.avail_in = uInt(length);
        stream.next_out = reinterpret_cast<Bytef *>(out.data());
        stream.avail_out = uInt(out.size());
        const int result = ::deflate(&stream, flush);
        // A finishing call reports Z_STREAM_END and a flush reports Z_OK. Input left over would
        // mean that the piece is incomplete.
        if (result != (flush == Z_FINISH ? Z_STREAM_END : Z_OK) || stream.avail_in != 0)
            throw std::runtime_error("cannot deflate");
        out.resize(out.size() - qsizetype(stream.avail_out));
        return out;
    };
    // For a size of 2621440 this gives 2 blocks and a rest of 524288.
    const qint64 blocks = size / BlockSize;
    const qint64 rest = size % BlockSize;
    const QByteArray block = deflated(BlockSize, Z_FULL_FLUSH);
    // This piece is needed even when the rest is 0, because it carries the end marker of the
    // deflate stream.
    const QByteArray last = deflated(rest, Z_FINISH);
    deflateEnd(&stream);
    const uLong blockCrc = ::crc32(0, reinterpret_cast<const Bytef *>(zeros.constData()), uInt(BlockSize));
    uLong crc = ::crc32(0, nullptr, 0);
    // crc32_combine joins the CRC of what came before with that of the next part, given that
    // part's length, so the zeros are not read again for each block.
    for (qint64 i = 0; i < blocks; ++i)
        crc = ::crc32_combine(crc, blockCrc, BlockSize);
    crc = ::crc32_combine(crc, ::crc32(0, reinterpret_cast<const Bytef *>(zeros.constData()), uInt(rest)), rest);

    QuaZip zip(path);
    if (!zip.open(QuaZip::mdCreate))
        throw std::runtime_error("cannot create " + path.toStdString());
    QuaZipNewInfo info(name);
    // The pieces are deflated already, so the entry is opened in raw mode and needs the inflated
    // size and the CRC of the inflated data from here.
    info.uncompressedSize = ulong(size);
    QuaZipFile file(&zip);
    if (!file.open(QIODevice::WriteOnly, info, nullptr, quint32(crc), Z_DEFLATED, Z_BEST_COMPRESSION, true))
        throw std::runtime_error("cannot write entry " + name.toStdString());
    for (qint64 i = 0; i < blocks; ++i) {
        if (file.write(block) != block.size())
            throw std::runtime_error("cannot write entry " + name.toStdString());
    }
    if (file.write(last) != last.size())
        throw std::runtime_error("cannot write entry " + name.toStdString());
    file.close();
    zip.close();
    // Both are checked after closing, since closing the file completes the entry and closing the
    // archive writes its central directory.
    if (file.getZipError() != ZIP_OK || zip.getZipError() != ZIP_OK)
        throw std::runtime_error("cannot close " + path.toStdString());
}

void runZipTool(const QString &directory, const QStringList &arguments)
{
    run(QStringLiteral("/usr/bin/zip"), arguments, directory);
}

QString TestPackage::File::listedHash() const
{
    return hash.isEmpty() ? sha256Hex(content) : hash;
}

qint64 TestPackage::File::listedSize() const
{
    // A size of 0 is listed as 0; only a negative one falls back to the content's length.
    return size < 0 ? content.size() : size;
}

// The order of these calls becomes the order of the groups in the descriptor. The .invalid domain
// is reserved and does not resolve.
TestPackage::TestPackage()
{
    set("archive.name", "package.zip");
    set("archive.url", "https://updates.invalid/package.zip");
    set("content_type", "engine");
    set("update_method", "archive");
    set("db_api", "1");
    set("package_version", "1.0.0");
    set("engine.name", "Test Engine");
    set("engine.id", "eng_1_linux");
    set("engine.type", "av");
}

TestPackage &TestPackage::set(const QString &key, const QString &value)
{
    // Setting a key cancels an earlier remove() of it.
    m_removed.remove(key);
    for (auto &field : m_fields) {
        if (field.first == key) {
            field.second = value;
            return *this;
        }
    }
    m_fields.append({ key, value });
    return *this;
}

TestPackage &TestPackage::remove(const QString &key)
{
    m_fields.removeIf([&](const auto &field) { return field.first == key; });
    // The key is remembered so that document() does not fill in an archive.size or archive.hash
    // that a test has taken out.
    m_removed.insert(key);
    return *this;
}

QString TestPackage::field(const QString &key) const
{
    for (const auto &field : m_fields) {
        if (field.first == key)
            return field.second;
    }
    return QString();
}

TestPackage &TestPackage::addFile(const QString &name, const QByteArray &content)
{
    // The empty hash and the size of -1 make the entry list the content's real values; a test can
    // change them afterwards through the public list.
    files.append(File { name, content, QString(), -1, QString(), QString() });
    return *this;
}

QList<ZipEntry> TestPackage::archiveEntries() const
{
    const bool byHash = field("update_method") == QLatin1String("file");
    QList<ZipEntry> entries;
    for (const File &file : files) {
        ZipEntry entry;
        entry.name = byHash ? file.listedHash() : file.name;
        entry.content = file.content;
        entries.append(entry);
    }
    return entries;
}

QByteArray TestPackage::document(const QByteArray &archive) const
{
    // The derived fields go into a copy, so the package stays unchanged and can be described again
    // with another archive.
    QList<std::pair<QString, QString>> fields = m_fields;
    const auto ensure = [&](const QString &key, const QString &value) {
        if (m_removed.contains(key))
            return;
        for (const auto &field : fields) {
            if (field.first == key)
                return;
        }
        // Each derived field goes to the front, so hash, which is added last, precedes size, and
        // the archive group opens the text.
        fields.prepend({ key, value });
    };
    ensure("archive.size", QString::number(archive.size()));
    ensure("archive.hash", sha256Hex(archive));

    // Dotted keys of one group are written together, under the group, where the group first appears.
    QString text = QStringLiteral("---\n");
    QStringList written;
    for (const auto &field : fields) {
        // The group is the part before the first dot: engine.name belongs to engine, and
        // content_type is a group of its own.
        const QString group = field.first.section('.', 0, 0);
        if (written.contains(group))
            continue;
        written.append(group);
        if (!field.first.contains('.')) {
            text += line(QString(), field.first, field.second);
            continue;
        }
        text += group + ":\n";
        for (const auto &member : fields) {
            // Only the first dot separates group and key, so a.b.c is written under a with the key
            // b.c.
            if (member.first.contains('.') && member.first.section('.', 0, 0) == group)
                text += line(QStringLiteral("  "), member.first.section('.', 1), member.second);
        }
    }
    if (!files.isEmpty()) {
        text += QStringLiteral("files:\n");
        for (const File &file : files) {
            // The hash line opens the list item with its dash; the lines after it are indented by
            // four spaces to line up as keys of the same item.
            text += line(QStringLiteral("  - "), QStringLiteral("hash"), file.listedHash());
            text += line(QStringLiteral("    "), QStringLiteral("name"), quoted(file.name));
            text += line(QStringLiteral("    "), QStringLiteral("size"), QString::number(file.listedSize()));
            if (!file.url.isEmpty())
                text += line(QStringLiteral("    "), QStringLiteral("url"), quoted(file.url));
            if (!file.flags.isEmpty())
                text += line(QStringLiteral("    "), QStringLiteral("flags"), file.flags);
        }
    }
    // This ends the YAML document, so the signature can follow as a second one.
    text += QStringLiteral("...\n");
    return text.toUtf8();
}

QString TestPackage::write(const QString &folder, Signing signing) const
{
    return write(folder, archiveEntries(), signing);
}

QString TestPackage::write(const QString &folder, const QList<ZipEntry> &entries, Signing signing) const
{
    QDir().mkpath(folder);
    const QString archivePath = QDir(folder).filePath(field("archive.name"));
    writeZip(archivePath, entries);
    // The archive is read back from disk, so the derived size and hash match the file as it was
    // written.
    return writeDescriptor(folder, readFile(archivePath), signing);
}

QString TestPackage::writeLooseFiles(const QString &folder, Signing signing) const
{
    QDir().mkpath(folder);
    // Files with the same listed hash share one path, and the last of them stays.
    for (const File &file : files)
        writeFile(QDir(folder).filePath(file.listedHash()), file.content);
    // There is no archive here, so the derived fields describe zero bytes unless the test has set
    // or removed them.
    return writeDescriptor(folder, QByteArray(), signing);
}

QString TestPackage::writeDescriptor(const QString &folder, const QByteArray &archive, Signing signing) const
{
    QDir().mkpath(folder);
    const QByteArray text = document(archive);
    const QString path = QDir(folder).filePath(DescriptorName);
    writeFile(path, signing == Signing::Signed ? signDescriptor(text) : text);
    return path;
}

} // namespace vek::test
