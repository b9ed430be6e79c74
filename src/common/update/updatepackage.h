#pragma once

#include "common/base/regularfile.h"
#include "common/update/fileinfo.h"
#include "common/update/packagetypes.h"

#include <QDir>
#include <QString>

#include <functional>
#include <memory>

namespace vek::update {

class PackageDescriptor;

// A package folder with its parsed descriptor, and the checks of its archive or files against it.
class UpdatePackage
{
public:
    // Where the package came from: a downloaded archive has its size and SHA-256 checked as well.
    enum UpdateSource {
        Downloaded = 0,
        Uploaded = 1,
    };

    // The path, relative to the folder, under which a listed file lies.
    using FilePath = std::function<QString(const FileInfo &)>;

    // Reads and parses the folder's descriptor of that name; an unreadable or invalid descriptor is logged
    // and leaves the package without one. With descriptorLinks Refuse, a link at its name is not read.
    UpdatePackage(const QDir &folder, const QString &descriptorFileName, bool skipSignature,
        Links descriptorLinks = Links::Follow);
    UpdatePackage(const UpdatePackage &) = delete;
    UpdatePackage &operator=(const UpdatePackage &) = delete;
    ~UpdatePackage();

    const PackageDescriptor *descriptor() const { return m_descriptor.get(); }
    QDir directory() const { return m_folder; }
    bool skipSignature() const { return m_skipSignature; }

    // Checks the folder's archive named prefix + the archive name: downloaded 1, content_invalid 7 or
    // download_failed 8. Throws vek::Exception when an entry cannot be read while it is hashed.
    // With archiveLinks Refuse, an archive name that is a link is refused as one that cannot be opened.
    PackageState validateArchive(UpdateSource source, const QString &prefix, Links archiveLinks = Links::Follow) const;
    // Checks the listed files lying in the folder itself: downloaded 1 or download_failed 8.
    PackageState validateFiles(const FilePath &path, bool checkExistence, bool checkSize, bool checkHash) const;

private:
    QDir m_folder;
    std::unique_ptr<PackageDescriptor> m_descriptor;
    bool m_skipSignature;
};

} // namespace vek::update
