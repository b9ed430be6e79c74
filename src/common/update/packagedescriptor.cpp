#include "common/update/packagedescriptor.h"

#include "common/base/commonfunctions.h"
#include "common/base/exception.h"
#include "common/log/log.h"
#include "common/update/yamlfields.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <utility>

namespace vek::update {

namespace {

const QString Category = QStringLiteral("common.update");

Exception invalidValue(const QString &key, const QString &value)
{
    return Exception(QStringLiteral("PackageDescriptor: Invalid %1 '%2'").arg(key, value));
}

template <typename T> T lookUp(const QMap<QString, T> &table, const QString &key, const QString &value)
{
    const auto found = table.constFind(value);
    if (found == table.constEnd())
        throw invalidValue(key, value);
    return *found;
}

// Listed files of a "file" package are stored under their hash, so the hash is a file name.
bool isListedFileHash(const QString &hash)
{
    static const QRegularExpression sha256(QStringLiteral("\\A[0-9a-fA-F]{64}\\z"));
    return hash == QLatin1String("link") || sha256.match(hash).hasMatch();
}

} // namespace

PackageDescriptor::PackageDescriptor(const QString &path, bool skipSignature, Links links)
    : DescriptorParser(path, skipSignature, links)
{
}

void PackageDescriptor::parse()
{
    // A later signature check parses again: nothing of the first reading may remain.
    m_files.clear();
    m_descriptorHash.clear();
    m_databaseDirectory = QStringLiteral("database");
    m_ignoreEicarTest = false;
    m_svpubOnly = false;
    if (!skipSignature())
        computeHash();
    try {
        readFields();
        checkEngineId();
        readFiles();
    } catch (const YAML::Exception &e) {
        throw Exception(
            QStringLiteral("PackageDescriptor is invalid. reason='%1'").arg(QString::fromStdString(e.what())));
    }
}

// The bytes that were verified, not a second read of a file that may have changed since.
void PackageDescriptor::computeHash()
{
    m_descriptorHash = QString::fromLatin1(QCryptographicHash::hash(content(), QCryptographicHash::Sha256).toHex());
}

void PackageDescriptor::readFields()
{
    YAML::Node document = root;
    YAML::Node archive = document["archive"];
    m_archiveHash = yaml::text(archive["hash"]);
    m_archiveName = yaml::text(archive["name"]);
    // The archive name is joined to the package folder: it must name a file in that folder and nothing else.
    if (!isPathComponent(m_archiveName))
        throw invalidValue(QStringLiteral("archive.name"), m_archiveName);
    m_archiveSize = archive["size"].as<qint64>();
    m_archiveUrl = yaml::text(archive["url"]);
    m_contentType = lookUp(contentTypeByName(), QStringLiteral("content_type"), yaml::text(document["content_type"]));
    m_updateMethod
        = lookUp(updateMethodByName(), QStringLiteral("update_method"), yaml::text(document["update_method"]));
    m_dbApi = document["db_api"].as<qint32>();
    m_packageVersion = yaml::text(document["package_version"]);
    YAML::Node engine = document["engine"];
    m_engineName = yaml::text(engine["name"]);
    m_engineId = yaml::text(engine["id"]);
    m_engineType = yaml::text(engine["type"]);

    if (YAML::Node databaseDir = document["database_dir"]; databaseDir.IsDefined()) {
        m_databaseDirectory = yaml::text(databaseDir);
        VEK_LOG_DEBUG(967, Category, "Database dir has been set to", { "databaseDirectory", m_databaseDirectory },
            { "engine.id", m_engineId });
    }
    if (YAML::Node ignoreEicar = document["ignore-eicar-test"]; ignoreEicar.IsDefined()) {
        m_ignoreEicarTest = yaml::text(ignoreEicar) == QLatin1String("yes");
        if (m_ignoreEicarTest)
            VEK_LOG_DEBUG(975, Category, "Ignoring eicar test on this package", { "engine.id", m_engineId });
    }
    if (YAML::Node svpubOnly = document["svpub-only-engine"]; svpubOnly.IsDefined()) {
        m_svpubOnly = yaml::text(svpubOnly) == QLatin1String("yes");
        if (m_svpubOnly)
            VEK_LOG_DEBUG(1667, Category, "Package is marked as SVPUB only", { "engine.id", m_engineId });
    }
}

void PackageDescriptor::checkEngineId()
{
    const QStringList parts = m_engineId.split(QLatin1Char('_'), Qt::SkipEmptyParts);
    if (parts.size() != 3)
        throw Exception(QStringLiteral("PackageDescriptor: Invalid engine_id '%1'").arg(m_engineId));
    bool isNumber = false;
    m_engineApiVersion = parts.at(1).toUInt(&isNumber, 10);
    if (!isNumber)
        throw Exception(
            QStringLiteral("PackageDescriptor: Engine interface API version is not a number '%1'").arg(parts.at(1)));
    m_platform = lookUp(platformByName(), QStringLiteral("engine platform"), parts.at(2));
}

void PackageDescriptor::readFiles()
{
    YAML::Node files = root["files"];
    for (std::size_t i = 0; i < files.size(); ++i) {
        YAML::Node file = files[i];
        FileInfo info;
        info.hash = yaml::text(file["hash"]);
        if (m_updateMethod == UpdateMethod::File && !isListedFileHash(info.hash))
            throw invalidValue(QStringLiteral("files.hash"), info.hash);
        info.name = yaml::text(file["name"]);
        info.size = file["size"].as<qint64>();
        if (m_updateMethod == UpdateMethod::File)
            info.url = yaml::text(file["url"]);
        // Read through a const node: a lookup through a mutable one adds the missing key to the document,
        // two nodes for each file that has no flags.
        info.flags = yaml::optionalText(std::as_const(file)["flags"]);
        m_files.append(info);
    }
}

} // namespace vek::update
