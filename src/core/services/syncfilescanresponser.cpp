/*
 * Brings a waiting scan to its end in one of three ways: answer, time-out or disconnect. Answers
 * and time-outs meet in sendResult, which first brings the channel to the responder's thread and
 * then emits the signal whose slot sends and closes. A disconnect sends nothing and only cancels
 * the scan and disposes of the channel.
 */
#include "core/services/syncfilescanresponser.h"

#include "common/base/commonfunctions.h"
#include "common/base/exception.h"
#include "common/communication/channeltimeouts.h"
#include "common/log/log.h"
#include "core/services/cancelscanbydataid.h"

#include <QThread>

#include <memory>

namespace vek::core {

namespace {

constexpr const char *Category = "core.workflow";

} // namespace

SyncFileScanResponser::SyncFileScanResponser(ServiceRegistry *registry, QObject *parent)
    : QObject(parent)
    , m_registry(registry)
{
    // Both pointer types must be registered before a signal carrying them is queued between
    // threads.
    qRegisterMetaType<vek::core::SyncFileScanInfo *>();
    qRegisterMetaType<vek::protocol::BackendMsg *>();
    // Auto connections: the slots run on the responder's thread whichever thread emits.
    connect(this, &SyncFileScanResponser::timeout_signal, this, &SyncFileScanResponser::timeout_slot);
    connect(
        this, &SyncFileScanResponser::handleDisconnected_signal, this, &SyncFileScanResponser::handleDisconnected_slot);
    connect(this, &SyncFileScanResponser::sendResult_signal, this, &SyncFileScanResponser::sendResult_slot);
}

void SyncFileScanResponser::sendResult(communication::BaseChannel *channel, protocol::BackendMsg *message)
{
    QThread *target = thread();
    // Qt lets an object be moved only from the thread it lives in, so this is possible only when
    // the caller is on that thread.
    if (channel->thread() == QThread::currentThread())
        channel->moveToThread(target);
    if (channel->thread() == target) {
        // On the responder's own thread this runs the slot directly, so the answer is sent before
        // sendResult returns; from another thread it is queued.
        emit sendResult_signal(channel, message);
        return;
    }
    // Only the channel's own thread can give it away; until it has, the channel cannot be closed here.
    QMetaObject::invokeMethod(
        channel,
        [this, channel, message, target] {
            // Runs in the channel's thread, which needs a running event loop for it. The move
            // comes before the emission, so that the slot finds the channel on its own thread.
            channel->moveToThread(target);
            emit sendResult_signal(channel, message);
        },
        Qt::QueuedConnection);
}

protocol::BackendMsg *SyncFileScanResponser::buildRestResponse(
    qint32 code, const QByteArray &body, bool last, const QMap<QString, QString> &headers)
{
    auto *message = new protocol::BackendMsg;
    // The response is part of the message and is freed with it.
    auto *response = message->mutable_response();
    response->set_code(code);
    response->set_body(body.toStdString());
    response->set_last(last);
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        auto *header = response->add_headers();
        header->set_key(it.key().toStdString());
        header->set_value(it.value().toStdString());
    }
    return message;
}

void SyncFileScanResponser::handleDisconnected_slot(SyncFileScanInfo *info)
{
    // The slot owns the info from here and frees it on every exit, so the emitter must not use it
    // afterwards.
    std::unique_ptr<SyncFileScanInfo> owned(info);
    QString error;
    // The cancel answers true in every case; the outcome of the id is in its error text.
    if (!cancelScanByDataId(m_registry, { owned->dataId }, error) || !error.isEmpty()) {
        VEK_LOG_WARNING(4475, Category, "Synchronous scan: can't cancel scan request when client disconnected",
            { "data_id", owned->dataId });
    }
    // Deferred to the event loop of the channel's thread, which need not be this one.
    owned->channel->deleteLater();
}

void SyncFileScanResponser::sendResult_slot(communication::BaseChannel *channel, protocol::BackendMsg *message)
{
    // The channel's send takes the message, also when it then fails.
    bool sent = false;
    // An exception leaves `sent` false, so both kinds of failure give the warning and the channel
    // is still closed below.
    try {
        sent = channel->waitForSend(message, communication::defaultChannelTimeout());
    } catch (const Exception &) {
        // The connection broke while bytes remained.
    }
    if (!sent)
        VEK_LOG_WARNING(4476, Category, "Synchronous scan: Cannot send message to Frontend");
    channel->close();
    channel->deleteLater();
}

void SyncFileScanResponser::timeout_slot(SyncFileScanInfo *info)
{
    // Only the info is freed at the end of the slot; the channel pointer is handed on to
    // sendResult, which ends the channel.
    std::unique_ptr<SyncFileScanInfo> owned(info);
    const QString body = variantMapToJson({ { QStringLiteral("data_id"), owned->dataId } });
    VEK_LOG_INFO(4474, Category, "Synchronous scan: timeout happened", { "dataId", owned->dataId });
    // 408 is HTTP's Request Timeout. The scan itself is not cancelled here, unlike after a
    // disconnect; the body gives the client its data id.
    sendResult(owned->channel, buildRestResponse(408, body.toUtf8(), true, {}));
}

} // namespace vek::core
