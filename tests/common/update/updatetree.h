#pragma once

#include "packagefixture.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace vek::test {

// An update server's files under one root, laid out as they are served: the metadescriptor, and per
// package a folder with its signed descriptor, its archive and, for update method "file", each file under
// its SHA-256. URLs inside are relative (archive and files to their descriptor, descriptors to the root),
// so any server that serves the root at some base URL serves the tree. Throws std::runtime_error on failure.
class UpdateTree
{
public:
    // Where a published descriptor lies, relative to the root, and the SHA-256 the metadescriptor gives.
    struct Descriptor
    {
        QString url;
        QString hash;
    };

    // One element of the metadescriptor; an engine part without a version is left out.
    struct Entry
    {
        QString engineId;
        QString engineVersion;
        Descriptor engine;
        QString databaseVersion;
        Descriptor database;
    };

    explicit UpdateTree(const QString &root);

    const QString &root() const { return m_root; }

    // Writes the package into the folder `name` below the root, its URLs made relative.
    Descriptor publish(const QString &name, TestPackage package) const;
    // Writes the metadescriptor of these entries at `path` below the root; returns its absolute path.
    QString writeMetadescriptor(const QList<Entry> &entries,
        TestPackage::Signing signing = TestPackage::Signing::Signed,
        const QString &path = QStringLiteral("metadescriptor.yml")) const;

    // The content of the file that a request path (below the base URL) names; none for a missing file or
    // a path that leaves the root.
    std::optional<QByteArray> file(const QString &path) const;

private:
    QString m_root;
};

} // namespace vek::test
