#include "core/scan/storagesetup.h"

#include "common/base/commonfunctions.h"
#include "common/base/exception.h"
#include "common/base/serviceregistry.h"
#include "common/config/coreconfigloader.h"
#include "common/config/deploymentmode.h"
#include "common/log/log.h"
#include "core/scan/filestorage.h"
#include "core/scan/storagedbprivate.h"

namespace vek::core {

StorageSetup setUpStorage(ServiceRegistry *registry, StorageDbPrivate *db, const StorageLayout &layout)
{
    db->initWithRegistry(registry);

    const auto *configuration = registry->get<CoreConfigLoader>();
    if (!configuration)
        throw Exception(QStringLiteral("No core configuration to set up storage %1").arg(layout.key));
    StorageSetup setup;
    setup.directory = (configuration->*layout.directory)();
    // Instances that share a configured path each keep their files apart; the default path is their own.
    if (isSharedDatabaseMode(configuration->dbMode()) && !configuration->isValueEmpty(layout.key)) {
        const QString instance = db->instanceName();
        // The instance name becomes one folder below the configured path; anything else would put the files
        // beside that path, or in a folder another instance uses.
        if (!isPathComponent(instance)) {
            VEK_LOG_ERROR(1157, "core.filestore", "Instance name is not a folder name", { "instance", instance },
                { "path", setup.directory });
            throw Exception(QStringLiteral("Instance name cannot name a storage folder: %1").arg(instance));
        }
        setup.directory += QLatin1Char('/') + instance + layout.subdirectory;
    }

    db->setDirectory(setup.directory);
    setup.fileStorage = QSharedPointer<FileStorage>::create(setup.directory);
    return setup;
}

} // namespace vek::core
