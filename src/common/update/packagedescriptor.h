#pragma once

#include "common/update/descriptorparser.h"
#include "common/update/fileinfo.h"
#include "common/update/packagetypes.h"

#include <QMetaType>

namespace vek::update {

// The fields of a package's "packagedescriptor.yml": what the package is, where its archive or files come
// from and the size and SHA-256 of each. Complete once parse() has returned.
class PackageDescriptor : public DescriptorParser
{
public:
    PackageDescriptor() = default;
    PackageDescriptor(const QString &path, bool skipSignature, Links links = Links::Follow);

    // Throws vek::Exception on the first invalid field.
    void parse() override;

    ContentType contentType() const { return m_contentType; }
    const QString &archiveName() const { return m_archiveName; }
    const QString &archiveHash() const { return m_archiveHash; }
    const QString &archiveUrl() const { return m_archiveUrl; }
    qint64 archiveSize() const { return m_archiveSize; }
    qint32 dbApi() const { return m_dbApi; }
    const QString &engineId() const { return m_engineId; }
    const QString &engineName() const { return m_engineName; }
    const QString &engineType() const { return m_engineType; }
    Platform platform() const { return m_platform; }
    quint32 engineApiVersion() const { return m_engineApiVersion; }
    const FileInfos &files() const { return m_files; }
    const QString &packageVersion() const { return m_packageVersion; }
    UpdateMethod updateMethod() const { return m_updateMethod; }
    // SHA-256 of the descriptor file as verified; empty when the signature check was skipped.
    const QString &descriptorHash() const { return m_descriptorHash; }
    const QString &databaseDirectory() const { return m_databaseDirectory; }
    bool ignoreEicarTest() const { return m_ignoreEicarTest; }
    bool svpubOnly() const { return m_svpubOnly; }

private:
    void computeHash();
    void readFields();
    void checkEngineId();
    void readFiles();

    ContentType m_contentType = ContentType::Engine;
    QString m_archiveName;
    QString m_archiveHash;
    QString m_archiveUrl;
    qint64 m_archiveSize = 0;
    qint32 m_dbApi = 0;
    QString m_engineId;
    QString m_engineName;
    QString m_engineType;
    Platform m_platform = Platform::Any;
    quint32 m_engineApiVersion = 0;
    FileInfos m_files;
    QString m_packageVersion;
    UpdateMethod m_updateMethod = UpdateMethod::Archive;
    QString m_descriptorHash;
    QString m_databaseDirectory = QStringLiteral("database");
    bool m_ignoreEicarTest = false;
    bool m_svpubOnly = false;
};

} // namespace vek::update

Q_DECLARE_METATYPE(vek::update::PackageDescriptor)
