#pragma once

#include <QSharedPointer>
#include <QString>

namespace vek {
class ServiceRegistry;
}

namespace vek::core {

class CoreConfigLoader;
class FileStorage;
class StorageDbPrivate;

// Where one storage keeps its files: the configuration key of its path, the subdirectory an instance
// gets on a shared path, and the loader's directory for it (the key's value, else its default).
struct StorageLayout
{
    QString key;
    QString subdirectory;
    QString (CoreConfigLoader::*directory)() const;
};

// The set-up the storages share: initialises the facade with the registry, settles the directory (an
// instance subdirectory on a path that instances share), hands it to the facade and proves it with a
// file storage. Throws vek::Exception as the file storage does.
struct StorageSetup
{
    QString directory;
    QSharedPointer<FileStorage> fileStorage;
};
StorageSetup setUpStorage(ServiceRegistry *registry, StorageDbPrivate *db, const StorageLayout &layout);

} // namespace vek::core
