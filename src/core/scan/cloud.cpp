/*
 * Feeds quarantined files to the cloud by way of events and carries the outcome back into the
 * quarantine. The send timer asks the quarantine for pending files and posts one event per file to
 * the receiver; the query timer posts a single update event. CloudDb's signals about inserted and
 * finished requests are passed on to the quarantine while sending is enabled. Settings are stored
 * under a mutex and take effect in newConfiguration_slot(), which also requests a rebuild of the
 * queue from stored records when sending is switched on.
 */
#include "core/scan/cloud.h"

#include "common/base/vekevent.h"
#include "common/log/debugtext.h"
#include "common/log/log.h"
#include "core/scan/clouddb.h"
#include "core/scan/quarantine.h"
#include "core/scan/quarantinedbprivate.h"
#include "core/scan/scanvocabulary.h"

#include <limits>

namespace vek::core {

namespace {
const char *const Category = "core.cloud";

// A frequency below a second (0 passes the settings check) would post events without pause.
int intervalMs(int seconds)
{
    // Widened before multiplying, then capped to what QTimer's int interval can hold: 0 gives 1000
    // ms, while 3000000 s would be 3000000000 ms and is cut to 2147483647.
    const qint64 ms = qint64(qMax(1, seconds)) * 1000;
    return int(qMin<qint64>(ms, std::numeric_limits<int>::max()));
}
} // namespace

Cloud::Cloud(QObject *receiver, CloudDb *cloudDb, Quarantine *quarantine, QObject *parent)
    : QObject(parent)
    , m_receiver(receiver)
    , m_cloudDb(cloudDb)
    , m_quarantine(quarantine)
{
    connect(&m_sendTimer, &QTimer::timeout, this, &Cloud::checkQuarantine_slot);
    connect(&m_queryTimer, &QTimer::timeout, this, &Cloud::startUpdate_slot);
    connect(this, &Cloud::newConfiguration_signal, this, &Cloud::newConfiguration_slot);
    // Queued, so the quarantine is not called from inside CloudDb's emitting code. Both signals go
    // to the same receiver, so an insert emitted before a finish from one thread is also handled
    // before it.
    connect(
        m_cloudDb, &CloudDb::insertCloudRequest_signal, this, &Cloud::insertCloudRequest_slot, Qt::QueuedConnection);
    connect(
        m_cloudDb, &CloudDb::finishCloudRequest_signal, this, &Cloud::finishCloudRequest_slot, Qt::QueuedConnection);
}

Cloud::~Cloud() = default;

void Cloud::applySettings(bool enabled, int sendFrequency, int queryFrequency)
{
    {
        // The lock ends before the signal is emitted: called in this object's own thread, the slot
        // runs at once and takes the same mutex. Called from another thread, the slot is queued,
        // so the timers are touched only in this object's thread.
        const QMutexLocker locker(&m_settingsMutex);
        m_enabled = enabled;
        m_sendFrequency = sendFrequency;
        m_queryFrequency = queryFrequency;
    }
    emit newConfiguration_signal();
}

bool Cloud::isEnabled() const
{
    const QMutexLocker locker(&m_settingsMutex);
    return m_enabled;
}

void Cloud::newConfiguration_slot()
{
    // The three values are copied under one lock, so they come from the same applySettings() call,
    // and the quarantine is then called without holding the mutex.
    bool enabled = false;
    int sendFrequency = 0;
    int queryFrequency = 0;
    {
        const QMutexLocker locker(&m_settingsMutex);
        enabled = m_enabled;
        sendFrequency = m_sendFrequency;
        queryFrequency = m_queryFrequency;
    }
    if (enabled) {
        m_sendTimer.setInterval(intervalMs(sendFrequency));
        // A count above 0 means the last check posted files; this slot then changes the interval
        // but does not start the timer.
        if (m_postedCount <= 0)
            m_sendTimer.start();
        // Only when switched on: the rebuild adds the stored failures to those of ids already queued.
        if (!m_sendingOn)
            m_resyncPending = true;
        m_quarantine->setCloudEnabled(true);
    } else {
        m_sendTimer.stop();
        // Otherwise the count of the last check would keep the send timer off once sending is on again.
        m_postedCount = 0;
        m_quarantine->setCloudEnabled(false);
        m_quarantine->clearNotAnalyzedCache();
    }
    // Set only after the test above, which needs the previous state to tell switching on from a
    // mere change of frequency.
    m_sendingOn = enabled;
    // Outside the branch, so update events are posted while sending is off too.
    m_queryTimer.setInterval(intervalMs(queryFrequency));
    m_queryTimer.start();
}

void Cloud::checkQuarantine_slot()
{
    m_postedCount = 0;
    if (!isEnabled())
        return;
    // Comes before the pending ids are fetched, so restored files can go out in this same check.
    // If sending is off, the return above leaves the flag set for a later check.
    if (m_resyncPending) {
        rebuildCache();
        m_resyncPending = false;
    }
    QStringList ids;
    m_quarantine->getPendingFileIds(ids);
    for (const QString &id : std::as_const(ids)) {
        VEK_LOG_INFO(4391, Category, "Sending quarantined file to cloud", { "fileId", id });
        postVEKEvent(m_receiver, this, event::CloudQuarantinedFile, { { QStringLiteral("fileId"), id } });
        ++m_postedCount;
    }
    // Only a check that found nothing starts the timer here. After posting, say, three files the
    // count stays 3 until the next check or until sending is switched off.
    if (ids.isEmpty())
        m_sendTimer.start();
}

void Cloud::startUpdate_slot()
{
    postVEKEvent(m_receiver, this, event::UpdateCloudProcesses);
}

void Cloud::insertCloudRequest_slot(QString fileId)
{
    // Tested on delivery, not on emission: a signal queued while sending was on is dropped if it
    // is off by now.
    if (isEnabled())
        m_quarantine->insertCloudRequest(fileId);
}

void Cloud::finishCloudRequest_slot(QString fileId, QString state)
{
    if (isEnabled())
        m_quarantine->finishCloudRequest(fileId, state);
}

// The files not yet analysed that have neither an upload that went through or is running nor three failed
// ones go back into the queue with their failed uploads.
void Cloud::rebuildCache()
{
    QStringList fileIds;
    m_quarantine->getNotAnalyzedFileIds(fileIds);
    VEK_LOG_INFO(
        4392, Category, "Init cache quarantine from database", { "not_analyzed_file_ids", Log::debugText(fileIds) });

    QVariantMap imports;
    for (const QString &fileId : std::as_const(fileIds)) {
        QuarantinedFile file;
        // A file whose record cannot be read is ruled out from the start, and the loop below then
        // ends on its first pass.
        bool eligible = m_quarantine->getQuarantinedFileByFileId(fileId, &file);
        for (const QString &cloudId : std::as_const(file.cloudRequestIds)) {
            if (!eligible)
                break;
            CloudRequest request;
            if (!m_cloudDb->getRequest(cloudId, &request)) {
                VEK_LOG_DEBUG(4393, Category,
                    "Failed to add to cache quarantine. Cannot check cloud request of this file", { "file_id", fileId },
                    { "cloudId", cloudId });
                // A request that cannot be read might be an upload that went through, so it rules
                // the file out instead of counting as a failure.
                eligible = false;
            } else if (cloudUploadedStates().contains(request.state)) {
                VEK_LOG_DEBUG(4394, Category,
                    "Failed to add to cache quarantine. File has at lease one time upload to cloud successfully",
                    { "file_id", fileId });
                eligible = false;
            }
        }
        // For a file still eligible, each listed request was read and found outside the uploaded
        // states, so the list's size is its number of failures. Two such requests import the file
        // with 2; three reach the limit and keep it out.
        const int failedUploads = int(file.cloudRequestIds.size());
        if (eligible && failedUploads < QuarantineDbPrivate::MaxFailedUploads) {
            imports.insert(fileId, failedUploads);
            continue;
        }
        // Also reached by files ruled out in the loop, which therefore log their specific reason
        // first and this general entry after it.
        VEK_LOG_DEBUG(4395, Category, "Failed to add to cache quarantine. Some conditions are not meet",
            { "file_id", fileId }, { "total failed upload", QString::number(failedUploads) });
    }

    if (imports.isEmpty())
        return;
    VEK_LOG_INFO(4396, Category, "Start to import to cache quarantine",
        { "total file", QString::number(imports.size()) }, { "imported files", Log::debugText(imports) });
    m_quarantine->importNotAnalyzedFiles(imports);
}

} // namespace vek::core
