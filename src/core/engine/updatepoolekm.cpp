/*
 * Brings the engine kernel's status and failure events into the pool. The static callback runs on
 * the kernel's thread, copies the event, records the copy as pending and emits a queued signal;
 * the slot then takes the copy over on the pool thread and dispatches it by event number. Status
 * events feed the status table, the failure counters and the stored result templates, while
 * failure events mark production packages as temporarily failed. The pending table is shared by
 * all pools and guarded by its mutex.
 */
#include "core/engine/updatepool.h"

#include "common/base/commonfunctions.h"
#include "common/base/ownercall.h"
#include "common/log/log.h"
#include "common/update/packagedb.h"
#include "core/agent/bookingtokens.h"
#include "core/agent/coreenginekernel.h"
#include "core/engine/corestatusmanager.h"
#include "core/scan/scanvocabulary.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

#include <memory>
#include <mutex>

namespace vek::core {

namespace {

const char *const Category = "core.update";
const char *const PreferenceCategory = "core.result_preference";
constexpr quint16 EngineStatusEvent = 1221;
constexpr quint16 EngineFailureEvent = 1222;

// The kernel's bookings carry a booking token (bookingtokens.h). Copies handed to a pool and not yet handled
// are kept by token, so that a pool that goes with events still queued frees them.
struct PendingEvents
{
    std::mutex mutex;
    // Maps each copy to the token of the pool it was made for. A copy listed here belongs to the
    // table; one taken off belongs to the slot.
    QHash<QVariantMap *, quintptr> copies;
};

PendingEvents &pendingEvents()
{
    // Built on first use, which the language makes safe against several threads arriving at once.
    static PendingEvents instance;
    return instance;
}

} // namespace

void UpdatePool::bookEkmEvents(Extension::ExtensionManager *extensions, CoreEngineKernel *kernel)
{
    initDatabases(extensions);
    // A repeated call keeps the token, so forgetting one token covers every booking made for this
    // pool.
    if (!m_ekmToken)
        m_ekmToken = bookingtokens::add(this);
    // The context is the token's number dressed as a pointer and must not be dereferenced;
    // withClient turns it back into the pool.
    void *const context = reinterpret_cast<void *>(m_ekmToken);
    QString error;
    // The second booking is tried only if the first succeeded, so the error text belongs to the
    // call that failed.
    const bool booked = kernel->bookEvent1222(&UpdatePool::ekmEventCallback, context, &error)
        && kernel->bookEvent1221(&UpdatePool::ekmEventCallback, context, &error);
    if (!booked)
        VEK_LOG_WARNING(4732, Category, "Failed while booking kvsekm event", { "error", error });
}

void UpdatePool::forgetEkmBookings()
{
    if (!m_ekmToken)
        return;
    // From here on no callback adds a copy for this pool.
    bookingtokens::forget(m_ekmToken);
    // The sweep has to follow the forgetting of the token; the other way round, a callback could
    // add a copy after the loop and nobody would free it.
    PendingEvents &p = pendingEvents();
    const std::lock_guard<std::mutex> lock(p.mutex);
    // The thread has ended: the queued calls that carry these are dropped with the pool.
    for (auto it = p.copies.begin(); it != p.copies.end();) {
        // Copies for other pools stay. Since erase returns the next position, the iterator is
        // advanced only when nothing was erased.
        if (it.value() == m_ekmToken) {
            delete it.key();
            it = p.copies.erase(it);
        } else {
            ++it;
        }
    }
}

void UpdatePool::ekmEventCallback(const QVariantMap *event, void *context)
{
    if (!event)
        return;
    bookingtokens::withClient(context, [event, context](void *client) {
        // The record is the kernel's for this call only.
        auto *copy = new QVariantMap(*event);
        {
            // The copy is recorded before the signal is emitted. Otherwise the slot could run
            // first, find nothing to remove and free the copy, and the late entry would be deleted
            // a second time by forgetEkmBookings.
            PendingEvents &p = pendingEvents();
            const std::lock_guard<std::mutex> lock(p.mutex);
            p.copies.insert(copy, reinterpret_cast<quintptr>(context));
        }
        emit static_cast<UpdatePool *>(client)->handleEkmEvent_signal(copy);
    });
}

void UpdatePool::handleEkmEvent_slot(QVariantMap *in_result)
{
    {
        // Off the table before it is freed, so that forgetEkmBookings cannot delete it again.
        PendingEvents &p = pendingEvents();
        const std::lock_guard<std::mutex> lock(p.mutex);
        p.copies.remove(in_result);
    }
    // Frees the copy on every way out, including an exception from a handler.
    const std::unique_ptr<QVariantMap> event(in_result);
    const QVariantMap payload = event->value(QStringLiteral("payload")).toMap();
    // An event without a number reads as 0 and falls through to the default, which ignores it.
    switch (quint16(event->value(QStringLiteral("event")).toUInt())) {
    case EngineStatusEvent:
        handleEngineStatusEvent(payload);
        break;
    case EngineFailureEvent: {
        const QString engineId = payload.value(QStringLiteral("engine_id")).toString();
        // The event names only the engine, so both its engine package and its database package are
        // marked.
        setProductionTemporarilyFailed(enginePackages(), engineId);
        setProductionTemporarilyFailed(databasePackages(), engineId);
        break;
    }
    default:
        break;
    }
}

void UpdatePool::handleEngineStatusEvent(const QVariantMap &payload)
{
    const QString operation = payload.value(QStringLiteral("operation")).toString();
    const QString engineId = payload.value(QStringLiteral("engine_id")).toString();
    if (operation == QLatin1String("remove")) {
        if (m_statusManager)
            m_statusManager->removeEngineStatus(engineId);
        return;
    }
    if (operation != QLatin1String("update"))
        return;
    // An empty id would reload the whole status table from this one event.
    if (engineId.isEmpty()) {
        VEK_LOG_WARNING(4915, Category, "Engine status event without engine id ignored", { "operation", operation });
        return;
    }
    // The status lies under a key that is the engine id itself: for engine_id "x" it is read from
    // payload "x". If that key is absent, an empty status is stored.
    const QVariantMap status = payload.value(engineId).toMap();
    if (m_statusManager)
        m_statusManager->setEngineStatus(engineId, { { engineId, status } });
    // The member pointer selects which counter of EngineFailureStat goes up; process failures are
    // kept apart from failedCount.
    if (processFailureTexts().contains(payload.value(QStringLiteral("process_status")).toString()))
        countProductionFailure(engineId, &EngineFailureStat::processFailureCount);

    const QString resultPreference = status.value(QStringLiteral("result_preference")).toString();
    if (resultPreference.isEmpty())
        return;
    bool result = false;
    QString error;
    // This already runs on the pool thread, where emitting the blocking signal would deadlock;
    // callDirectly is what lets callOnOwner choose the slot.
    callOnOwner(this, callDirectly(), &UpdatePool::saveResultPreference_slot, &UpdatePool::saveResultPreference_signal,
        resultPreference, &result, &error);
    const QString resultText = result ? QStringLiteral("true") : QStringLiteral("false");
    VEK_LOG_DEBUG(4910, PreferenceCategory, "Save result preference with status", { "engine_id", engineId },
        { "result", resultText }, { "error", error }, { "result_preference", resultPreference });
    if (!result) {
        VEK_LOG_INFO(4911, PreferenceCategory, "Save result preference with status", { "engine_id", engineId },
            { "result", resultText }, { "error", error }, { "result_preference", resultPreference });
    }
}

void UpdatePool::saveResultPreference_slot(const QString &in_result_pref, bool *out_result, QString *out_error)
{
    // Returns void, so that each check below can report and leave the slot in one statement.
    const auto refuse = [&](quint64 msgid, const QString &error) {
        *out_result = false;
        *out_error = error;
        VEK_LOG_WARNING(msgid, PreferenceCategory, error, { "result preference", in_result_pref });
    };
    const QVariantMap preference = jsonToVariantMap(in_result_pref);
    if (preference.isEmpty())
        return refuse(4912, QStringLiteral("Result preference is empty!"));
    const QVariant templates = preference.value(QStringLiteral("result_preference"));
    // The conversion shows whether the value is a list: a plain string under result_preference is
    // refused with 4913, an empty list with 4914.
    const QJsonValue array = QJsonValue::fromVariant(templates);
    if (!templates.isValid() || !array.isArray())
        return refuse(4913, QStringLiteral("Cannot convert to json array!"));
    if (array.toArray().isEmpty())
        return refuse(4914, QStringLiteral("Array of scan result preferences templates is empty!"));

    // One template that cannot be stored does not stop the others. The result is still true then,
    // and only the error text tells: if a and b fail it reads "Cannot save template of hash a,
    // b;".
    QStringList failedHashes;
    for (const QJsonValue &element : array.toArray()) {
        const QJsonObject entry = element.toObject();
        const QString hash = entry.value(QStringLiteral("hash")).toString();
        if (!enginePackages()->saveResultTemplate(hash, entry.value(QStringLiteral("template")).toString()))
            failedHashes.append(hash);
    }
    if (!failedHashes.isEmpty())
        out_error->append(
            QStringLiteral("Cannot save template of hash %1;").arg(failedHashes.join(QStringLiteral(", "))));
    *out_result = true;
}

void UpdatePool::getResultTemplate_slot(const QString &in_hash, QString *out_template)
{
    *out_template = enginePackages()->getResultTemplate(in_hash);
}

} // namespace vek::core
