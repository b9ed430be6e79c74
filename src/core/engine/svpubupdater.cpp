/*
 * Walks the database packages in production and, for those whose descriptor is marked svpub-only,
 * asks the engine kernel to set the engine's target version. A pass starts with update_signal,
 * which is queued to update_slot, so the emitter never waits for it.
 */
#include "core/engine/svpubupdater.h"

#include "common/base/exception.h"
#include "common/log/log.h"
#include "common/update/descriptorcache.h"
#include "common/update/packagedescriptor.h"
#include "common/update/updatepool.h"
#include "core/agent/coreenginekernel.h"

namespace vek::core {

namespace {

const char *const Category = "common.workflow";
using update::cachedDescriptor;
using update::Package;
using update::PackageDescriptor;
using update::PackageState;

} // namespace

SvpubUpdater::SvpubUpdater(CoreEngineKernel *kernel, update::UpdatePool *pool)
    : m_kernel(kernel)
    , m_pool(pool)
{
    connect(this, &SvpubUpdater::update_signal, this, &SvpubUpdater::update_slot, Qt::QueuedConnection);
}

void SvpubUpdater::update_slot()
{
    for (const Package &package : m_pool->getDatabasePackagesByState(PackageState::Production)) {
        // The try sits inside the loop, so a descriptor that throws costs its own package and the
        // pass goes on with the next.
        try {
            const PackageDescriptor *descriptor
                = cachedDescriptor(m_pool->databasePackagesDir().absoluteFilePath(package.descPath), package.generated);
            if (!descriptor->svpubOnly())
                continue;
            QString error;
            // A refusal is only logged; nothing is retried within this pass.
            if (!m_kernel->setEngineTargetVersion(package.engineId, QString(), &error))
                VEK_LOG_WARNING(4720, Category, "Engine update failed", { "package.engineId", package.engineId },
                    { "error", error });
        } catch (const Exception &e) {
            VEK_LOG_WARNING(4752, Category, "Parsing metadescriptor unsuccessfully", { "message", e.message() });
        }
    }
}

} // namespace vek::core
