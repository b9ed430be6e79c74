/*
 * Sends each post through one QNetworkAccessManager and logs how it ended. The queued connection
 * lets an emit return at once and starts the post on the thread this object lives on. Request and
 * body then wait in m_pending under their reply until the queued finished signal lets
 * requestFinished_slot free them.
 */
#include "common/base/networkmanager.h"

#include "common/log/log.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>

namespace vek {

namespace {

constexpr const char *Category = "core.netwkacesmgr";

} // namespace

NetworkManager::NetworkManager()
    : QObject(nullptr)
    , m_manager(new QNetworkAccessManager(this))
{
    qRegisterMetaType<QNetworkReply *>();
    qRegisterMetaType<QNetworkRequest *>();
    qRegisterMetaType<QByteArray *>();
    connect(this, &NetworkManager::postWithByteArray_signal, this, &NetworkManager::postWithByteArray_slot,
        Qt::QueuedConnection);
    connect(
        m_manager, &QNetworkAccessManager::finished, this, &NetworkManager::requestFinished_slot, Qt::QueuedConnection);
}

NetworkManager::~NetworkManager()
{
    // Posts still queued to us carry heap objects that nobody else frees: take them now, without sending.
    m_closing = true;
    // With m_closing set, the slot only deletes what each queued post carries. This has to happen
    // before ~QObject, which discards queued events without freeing their pointers, and Qt
    // delivers posted events only on the receiver's own thread.
    if (thread() == QThread::currentThread())
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    delete m_manager;
    m_manager = nullptr;
    // The replies were children of the manager and are gone, so the keys dangle here: only the
    // values may be touched.
    for (const auto &entry : std::as_const(m_pending)) {
        delete entry.first;
        delete entry.second;
    }
    m_pending.clear();
}

void NetworkManager::postWithByteArray_slot(QNetworkRequest *request, QByteArray *content)
{
    if (m_closing) {
        delete request;
        delete content;
        return;
    }
    QNetworkReply *reply = m_manager->post(*request, *content);
    // The finished connection is queued, so requestFinished_slot cannot run before this entry
    // exists, even for a reply that fails at once.
    m_pending.insert(reply, qMakePair(request, content));
}

void NetworkManager::requestFinished_slot(QNetworkReply *in_reply)
{
    if (m_closing)
        return; // the replies go with the network access manager
    const auto it = m_pending.find(in_reply);
    if (it != m_pending.end()) {
        delete it->first;
        delete it->second;
        m_pending.erase(it);
    }

    const QNetworkReply::NetworkError error = in_reply->error();
    if (error == QNetworkReply::NoError) {
        const int status = in_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        VEK_LOG(Log::Info, 3703, Category, "The request has been sent", { "httpCode", QString::number(status) });
    } else {
        // Every failed post is reported, refused, timed out and answered with 4xx alike.
        VEK_LOG(Log::Info, 3963, Category, "Request sent error", { "error", QString::number(int(error)) });
    }
    in_reply->deleteLater();
}

} // namespace vek
