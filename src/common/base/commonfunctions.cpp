#include "common/base/commonfunctions.h"
#include "common/base/copyfile.h"

#include "common/base/exception.h"
#include "common/base/folderhandle.h"

#include <QDir>
#include <QFile>
#include <QFileDevice>
#include <QFileInfo>
#include <QIODevice>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QRegularExpression>
#include <QTemporaryFile>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <random>

#include <sys/stat.h>

namespace vek {

namespace {

const QString ErrorBodyTemplate = QStringLiteral("{\"error_code\": %1, \"error\": \"%2\"}");

const char RandomAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int RandomAlphabetSize = sizeof(RandomAlphabet) - 1;
constexpr qsizetype HashChunkSize = 256 * 1024;

// The text as the inside of a JSON string literal (without the surrounding quotes).
QString jsonStringContent(const QString &text)
{
    const QByteArray array = QJsonDocument(QJsonArray { text }).toJson(QJsonDocument::Compact);
    // ["..."]: drop the two brackets and the two quotes.
    return QString::fromUtf8(array.mid(2, array.size() - 4));
}

QJsonValue memberOf(const QJsonObject &object, const QString &key)
{
    const auto it = object.constFind(key);
    if (it == object.constEnd())
        throw Exception(QStringLiteral("Missing key in object; key='%1'").arg(key));
    return it.value();
}

} // namespace

QVariantMap jsonToVariantMap(const QString &json)
{
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8());
    return document.isObject() ? document.object().toVariantMap() : QVariantMap();
}

QVariantList jsonToVariantList(const QString &json)
{
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8());
    return document.isArray() ? document.array().toVariantList() : QVariantList();
}

QString variantMapToJson(const QVariantMap &map)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact));
}

QString variantListToJson(const QVariantList &list)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray::fromVariantList(list)).toJson(QJsonDocument::Compact));
}

QString errorJson(qint32 code, const QString &text)
{
    // Escaped so that a quote in the text cannot end the string early or add members.
    return ErrorBodyTemplate.arg(code).arg(jsonStringContent(text));
}

QVariant maskMembers(const QVariant &value, const QSet<QString> &names, const QString &mask)
{
    if (value.typeId() == QMetaType::QVariantMap) {
        QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            it.value() = names.contains(it.key()) ? QVariant(mask) : maskMembers(it.value(), names, mask);
        return map;
    }
    if (value.typeId() == QMetaType::QVariantList) {
        QVariantList list = value.toList();
        for (QVariant &element : list)
            element = maskMembers(element, names, mask);
        return list;
    }
    return value;
}

namespace json {

QJsonArray getArray(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = memberOf(object, key);
    if (!value.isArray())
        throw Exception(QStringLiteral("'%1' is not an list").arg(key));
    return value.toArray();
}

QJsonObject getObject(const QJsonObject &object, const QString &key)
{
    return toObject(key, memberOf(object, key));
}

QString getString(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = memberOf(object, key);
    if (!value.isString())
        throw Exception(QStringLiteral("'%1' is not a string").arg(key));
    return value.toString();
}

QJsonObject toObject(const QString &name, const QJsonValue &value)
{
    if (!value.isObject())
        throw Exception(QStringLiteral("'%1' is not an object").arg(name));
    return value.toObject();
}

} // namespace json

QString hashDevice(QIODevice *device, const QString &name, QCryptographicHash::Algorithm algorithm)
{
    if (!device || !device->open(QIODevice::ReadOnly))
        throw Exception(QStringLiteral("File could not be open: ") + name);
    const QString digest = hashOpenDevice(device, name, algorithm);
    device->close();
    return digest;
}

QString hashOpenDevice(QIODevice *device, const QString &name, QCryptographicHash::Algorithm algorithm)
{
    // Large reads, and libcrypto for SHA-256 (it uses the processor's SHA instructions), so that hashing a
    // package costs about what the system's own tools take.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha256(nullptr, EVP_MD_CTX_free);
    std::optional<QCryptographicHash> hash;
    if (algorithm == QCryptographicHash::Sha256) {
        sha256.reset(EVP_MD_CTX_new());
        if (!sha256 || EVP_DigestInit_ex(sha256.get(), EVP_sha256(), nullptr) != 1)
            throw Exception(QStringLiteral("Hash could not be calculated for file: ") + name);
    } else {
        hash.emplace(algorithm);
    }
    QByteArray buffer(HashChunkSize, Qt::Uninitialized);
    qint64 length = 0;
    while ((length = device->read(buffer.data(), buffer.size())) > 0) {
        if (hash)
            hash->addData(QByteArrayView(buffer.constData(), length));
        else if (EVP_DigestUpdate(sha256.get(), buffer.constData(), size_t(length)) != 1)
            length = -1;
        if (length < 0)
            break;
    }
    if (length < 0 || !device->atEnd())
        throw Exception(QStringLiteral("Hash could not be calculated for file: ") + name);
    if (hash)
        return QString::fromLatin1(hash->result().toHex());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    if (EVP_DigestFinal_ex(sha256.get(), digest, &digestSize) != 1)
        throw Exception(QStringLiteral("Hash could not be calculated for file: ") + name);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(digestSize)).toHex());
}

QString hashFileDevice(QFileDevice *device, QCryptographicHash::Algorithm algorithm)
{
    return hashDevice(device, device ? device->fileName() : QString(), algorithm);
}

QString hashFile(const QString &path, QCryptographicHash::Algorithm algorithm)
{
    QFile file(path);
    return hashDevice(&file, path, algorithm);
}

QString hashString(const QString &text, QCryptographicHash::Algorithm algorithm)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), algorithm).toHex());
}

const QStringList &hashStringPatterns()
{
    static const QStringList patterns { QStringLiteral("^[0-9a-f]{32}$"), QStringLiteral("^[0-9a-f]{40}$"),
        QStringLiteral("^[0-9a-f]{64}$") };
    return patterns;
}

bool isHashString(const QString &text)
{
    const QString lower = text.toLower();
    for (const QString &pattern : hashStringPatterns()) {
        // The whole text must match: "$" alone would also accept a trailing line break.
        const QRegularExpressionMatch match = QRegularExpression(pattern).match(lower);
        if (match.hasMatch() && match.capturedLength() == lower.size())
            return true;
    }
    return false;
}

bool isPathComponent(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}

bool copyDirectory(const QString &source, const QString &destination)
{
    const QString from = source + QDir::separator();
    const QString to = destination + QDir::separator();
    const QDir sourceDir(source);

    // Hidden entries are part of the tree; leaving them out would report a partial copy as complete.
    const QStringList files = sourceDir.entryList(QDir::Files | QDir::Hidden);
    for (const QString &name : files) {
        if (!copyFile(from + name, to + name))
            return false;
    }

    const QStringList dirs = sourceDir.entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString &name : dirs) {
        if (!QDir().mkpath(to + name))
            return false;
        if (!copyDirectory(from + name, to + name))
            return false;
    }
    return true;
}

bool removeDirectory(const QString &path, QString *error)
{
    const QFileInfo info(path);
    const auto fail = [&] {
        if (error)
            *error = QStringLiteral("Cannot remove directory: %1").arg(path);
        return false;
    };
    // A path that cannot be looked up is not missing: the folder may still be there.
    if (!info.exists() || !info.isDir()) {
        struct stat status;
        if (::lstat(QFile::encodeName(path).constData(), &status) == 0 || errno == ENOENT || errno == ENOTDIR)
            return true;
        return fail();
    }
    // Others may write below the folder: the walk goes by descriptor and follows no link, also none swapped in
    // for an entry while it walks. A link named by the caller is not followed either.
    const QFileInfo folder(QDir::cleanPath(info.absoluteFilePath()));
    // The parent is only where the name is looked up: a caller may search it without being allowed to list it.
    const FolderHandle parent(folder.path(), Links::Follow, nullptr, FolderHandle::Access::NamesOnly);
    if (info.isSymLink() || !parent.isOpen() || !parent.removeTree(folder.fileName()))
        return fail();
    return true;
}

bool isDirectoryEmpty(const QString &path)
{
    // Hidden and special entries count: callers remove a directory they believe empty.
    return QDir(path)
        .entryList(QDir::Dirs | QDir::Files | QDir::Drives | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
        .isEmpty();
}

bool canCreateFileIn(const QString &directory)
{
    QTemporaryFile probe(QDir(directory).filePath(QStringLiteral(".write-probe-XXXXXX")));
    if (!probe.open())
        return false;
    probe.close();
    probe.remove();
    return true;
}

void touchCreationTime(const QString &path)
{
    // Linux cannot set a birth time, so the file is made anew; it keeps its permissions.
    QFile file(path);
    const bool existed = file.exists();
    const QFileDevice::Permissions permissions = existed ? file.permissions() : QFileDevice::Permissions();
    if (existed && !file.remove())
        return;
    const bool created = existed ? file.open(QIODevice::WriteOnly | QIODevice::NewOnly, permissions)
                                 : file.open(QIODevice::WriteOnly | QIODevice::NewOnly);
    if (created)
        file.close();
}

QString randomString(quint16 length)
{
    // One generator per thread, each seeded once from the system's random device.
    thread_local std::mt19937 generator { std::random_device {}() };
    std::uniform_int_distribution<int> distribution(0, RandomAlphabetSize - 1);

    QString result(length, Qt::Uninitialized);
    for (QChar &c : result)
        c = QLatin1Char(RandomAlphabet[distribution(generator)]);
    return result;
}

bool sameText(const QString &a, const QString &b)
{
    // Every UTF-16 unit counts: a narrowing conversion would make different texts equal.
    return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size()) * sizeof(QChar)) == 0;
}

bool isNumber(const QVariant &value)
{
    if (value.typeId() == QMetaType::QString)
        return false;
    bool ok = false;
    value.toDouble(&ok);
    return ok;
}

QString enumKey(const QMetaObject &metaObject, qint32 value, const QByteArray &enumName)
{
    const int index = metaObject.indexOfEnumerator(enumName.constData());
    if (index < 0)
        return QString();
    const char *key = metaObject.enumerator(index).valueToKey(value);
    return key ? QString::fromLatin1(key) : QString();
}

QByteArray extractYamlDocument(QIODevice *device)
{
    QByteArray result;
    while (!device->atEnd()) {
        const QByteArray line = device->readLine();
        if (line.startsWith("...")) {
            if (!result.isEmpty())
                result += line;
            break;
        }
        if (!result.isEmpty() || line.startsWith("---"))
            result += line;
    }
    return result;
}

} // namespace vek

namespace Log {

int keepNewestFiles(const QString &dirPath, qint32 count, const QString &pattern)
{
    if (count < 0)
        return 0;
    const QFileInfoList files = QDir(dirPath).entryInfoList(
        QStringList { pattern }, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Time | QDir::Reversed);
    if (files.size() <= count)
        return 0;
    const int surplus = int(files.size()) - count;
    for (int i = 0; i < surplus; ++i)
        QFile::remove(files.at(i).absoluteFilePath());
    return surplus;
}

} // namespace Log
