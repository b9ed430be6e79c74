/*
 * Runs the scan-preference conversion in the background, DLP first and DS second, through one
 * shared routine that is given the differences between the two as a table. The DS configuration is
 * fetched from the package pool before either step and handed to the DS conversion later. For each
 * kind the routine checks that an engine is available and in production, polls the status table
 * until exactly one is active, and then runs a HandleScanPrefBlock on this thread. An interruption
 * request ends the waiting and skips the steps not yet begun.
 */
#include "core/agent/scanpref/handlescanprefthread.h"

#include "common/base/basethread.h"
#include "common/base/serviceregistry.h"
#include "common/log/log.h"
#include "common/workflow/workflowcontext.h"
#include "core/agent/scanpref/handlescanprefblock.h"
#include "core/engine/corestatusmanager.h"
#include "core/engine/updatepool.h"

#include <QDeadlineTimer>
#include <QRegularExpression>

#include <algorithm>

namespace vek::core {

namespace {

const QString Category = QStringLiteral("core.update");
// Interruption is looked at this often during a pause.
constexpr std::chrono::milliseconds PauseSlice { 10 };

// Empty when no id begins with the prefix.
QString firstWithPrefix(const QStringList &ids, const QString &prefix)
{
    const auto it = std::find_if(ids.cbegin(), ids.cend(), [&](const QString &id) { return id.startsWith(prefix); });
    return it == ids.cend() ? QString() : *it;
}

} // namespace

// What differs between the kinds. The type is compared with engine_type in the status table, the
// prefix with the start of engine ids. From firstId the messages are: start, none available, none
// in production, timed out, found; for DLP that is 3766 to 3770.
struct HandleScanPrefThread::EngineKind
{
    QString prefix;
    unsigned int type;
    quint64 firstId; // five message ids from here
    const char *notInUse;
    const char *timeout;
    const char *found;
    quint64 missingServiceId;
};

HandleScanPrefThread::HandleScanPrefThread(ServiceRegistry *registry)
    : m_registry(registry)
{
}

HandleScanPrefThread::~HandleScanPrefThread() = default;

void HandleScanPrefThread::run()
{
    // Comes first because handleDsEngine() passes on what this stores, and the DLP step in between
    // may wait for minutes.
    prepareDsEngine();
    if (!isInterruptionRequested())
        handleDlpEngine();
    if (!isInterruptionRequested())
        handleDsEngine();
    // Also reached after an interruption, since the steps simply return.
    releaseThreadOpenSslState();
}

void HandleScanPrefThread::prepareDsEngine()
{
    UpdatePool *pool = m_registry ? m_registry->get<UpdatePool>() : nullptr;
    if (!pool)
        return; // the DS step reports it
    const QString id = firstWithPrefix(pool->getAvailableEngines(), QStringLiteral("ds"));
    // Without a DS engine the configuration stays empty, which the block takes as the order to
    // convert the stored settings.
    if (id.isEmpty())
        return;
    // The pool keeps configurations under the engine's name, without the version between underscores.
    static const QRegularExpression version(QStringLiteral("_\\d+_"));
    QString name = id;
    // An id such as "ds_12_linux" becomes "ds_linux".
    name.replace(version, QStringLiteral("_"));
    m_dsEngineConfiguration = pool->getEngineConfigurationAndSchema(name).first;
}

void HandleScanPrefThread::handleDlpEngine()
{
    static const EngineKind dlp { QStringLiteral("dlp"), 7, 3766, "DLP engine is not in used.",
        "Timeout, cannot find DLP engine.", "Found DLP engine. Start to handle scan preferences for DLP", 3771 };
    handleEngine(dlp, QString());
}

void HandleScanPrefThread::handleDsEngine()
{
    static const EngineKind ds { QStringLiteral("ds"), 4, 4312, "DS engine is not in used.",
        "Timeout, cannot find DS engine.", "Found DS engine. Start to handle scan preferences for DS", 4317 };
    handleEngine(ds, m_dsEngineConfiguration);
}

void HandleScanPrefThread::handleEngine(const EngineKind &kind, const QString &engineConfiguration)
{
    VEK_LOG_INFO(kind.firstId, Category, "Start thread to handle scan preferences");
    UpdatePool *pool = m_registry ? m_registry->get<UpdatePool>() : nullptr;
    CoreStatusManager *statuses = m_registry ? m_registry->get<CoreStatusManager>() : nullptr;
    if (!pool || !statuses) {
        VEK_LOG_WARNING(kind.missingServiceId, Category, "Service for handling scan preferences is missing",
            { "service", pool ? QStringLiteral("CoreStatusManager") : QStringLiteral("UpdatePool") });
        return;
    }
    if (firstWithPrefix(pool->getAvailableEngines(), kind.prefix).isEmpty()) {
        VEK_LOG_INFO(kind.firstId + 1, Category, kind.notInUse);
        return;
    }
    if (firstWithPrefix(pool->getProductionEngineIds(), kind.prefix).isEmpty()) {
        VEK_LOG_INFO(kind.firstId + 2, Category, kind.notInUse);
        return;
    }

    QString engineId;
    int interfaceVersion = 0;
    // With the defaults of 30 tries and 10 seconds this waits up to five minutes.
    for (int tryNumber = 0; tryNumber < m_tries; ++tryNumber) {
        const QList<CoreEngineStatus> active = statuses->getActiveEnginesByType(kind.type);
        // None active and several active are both reasons to wait, because the conversion needs
        // one definite engine.
        if (active.size() == 1) {
            engineId = active.first().id;
            interfaceVersion = active.first().engine_interface_version;
            break;
        }
        // An interruption leaves without the time-out message.
        if (!pause())
            return;
    }
    if (engineId.isEmpty()) {
        VEK_LOG_INFO(kind.firstId + 3, Category, kind.timeout);
        return;
    }
    VEK_LOG_INFO(kind.firstId + 4, Category, kind.found);
    // Declared before the block, so it is destroyed after it and the block's pointer to it stays
    // valid.
    workflow::WorkflowContext context;
    context.setServiceRegistry(m_registry);
    HandleScanPrefBlock block(engineId, QStringLiteral("0"), engineConfiguration, interfaceVersion, &context);
    block.dispatch();
}

// Sleeps in short slices because msleep() does not wake on an interruption request. A pause of 25
// ms takes slices of about 10, 10 and 5 ms; a pause of zero returns true at once unless an
// interruption is pending.
bool HandleScanPrefThread::pause()
{
    const QDeadlineTimer deadline(m_pause);
    while (!isInterruptionRequested()) {
        const auto left = std::chrono::milliseconds(deadline.remainingTime());
        if (left <= std::chrono::milliseconds::zero())
            return true;
        msleep(static_cast<unsigned long>(std::min(left, PauseSlice).count()));
    }
    return false;
}

} // namespace vek::core
