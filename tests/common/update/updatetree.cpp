/*
 * Builds an update server's directory tree on disk and reads it back by request path. A caller
 * publishes packages first, since each call returns the relative URL and hash that the
 * metadescriptor entries need, then writes the metadescriptor from them. The only state is the
 * absolute root path, so what was published lives on disk alone.
 */
#include "updatetree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <stdexcept>

namespace vek::test {

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString());
    return file.readAll();
}

// Adds quotes without escaping, so the text must hold no quote or backslash. Quoting keeps a
// version such as 1.10 a YAML string instead of a number.
QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

} // namespace

UpdateTree::UpdateTree(const QString &root)
    : m_root(QDir(root).absolutePath())
{
    QDir().mkpath(m_root);
}

// The package is taken by value, so the URL changes below stay out of the caller's copy.
UpdateTree::Descriptor UpdateTree::publish(const QString &name, TestPackage package) const
{
    const QString folder = QDir(m_root).filePath(name);
    package.set(QStringLiteral("archive.url"), package.field(QStringLiteral("archive.name")));
    const bool byFile = package.field(QStringLiteral("update_method")) == QLatin1String("file");
    // URLs must be filled in before anything is written; one that the test has set is kept.
    for (TestPackage::File &file : package.files) {
        if (byFile && file.url.isEmpty())
            file.url = file.listedHash();
    }
    if (byFile)
        package.writeLooseFiles(folder);
    // Files of one content share their name (the hash) in the archive of a "file" package: stored once.
    QList<ZipEntry> entries;
    QSet<QString> names;
    for (const ZipEntry &entry : package.archiveEntries()) {
        if (!names.contains(entry.name))
            entries.append(entry);
        names.insert(entry.name);
    }
    const QString descriptorPath = package.write(folder, entries);
    // Hashes the bytes read back from disk, so the hash covers the descriptor exactly as it will
    // be served.
    return { name + QStringLiteral("/packagedescriptor.yml"), sha256Hex(readAll(descriptorPath)) };
}

QString UpdateTree::writeMetadescriptor(
    const QList<Entry> &entries, TestPackage::Signing signing, const QString &path) const
{
    QString text = QStringLiteral("---\n");
    for (const Entry &entry : entries) {
        text += QStringLiteral("- engine_id: %1\n").arg(entry.engineId);
        if (!entry.engineVersion.isEmpty()) {
            text += QStringLiteral("  engine_package_version: %1\n").arg(quoted(entry.engineVersion));
            text += QStringLiteral("  engine_url: %1\n").arg(quoted(entry.engine.url));
            text += QStringLiteral("  engine_descriptor_hash: %1\n").arg(quoted(entry.engine.hash));
        }
        text += QStringLiteral("  database_package_version: %1\n").arg(quoted(entry.databaseVersion));
        text += QStringLiteral("  database_url: %1\n").arg(quoted(entry.database.url));
        text += QStringLiteral("  database_descriptor_hash: %1\n").arg(quoted(entry.database.hash));
    }
    text += QStringLiteral("...\n");
    const QByteArray document = text.toUtf8();
    const QString target = QDir(m_root).filePath(path);
    QDir().mkpath(QFileInfo(target).absolutePath());
    QFile file(target);
    const QByteArray content = signing == TestPackage::Signing::Signed ? signDescriptor(document) : document;
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        throw std::runtime_error("cannot write " + target.toStdString());
    return target;
}

std::optional<QByteArray> UpdateTree::file(const QString &path) const
{
    // Cleaning resolves ".." before the prefix test: with root /srv/tree, "a/../b.yml" stays
    // inside, while "../tree2/x" becomes /srv/tree2/x and is turned down only because the prefix
    // ends in a slash.
    const QString target = QDir::cleanPath(m_root + QLatin1Char('/') + path);
    if (!target.startsWith(m_root + QLatin1Char('/')) || !QFileInfo(target).isFile())
        return std::nullopt;
    return readAll(target);
}

} // namespace vek::test
