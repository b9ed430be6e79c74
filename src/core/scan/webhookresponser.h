#pragma once

#include "common/base/eventloopthread.h"
#include "core/scan/webhookretrylistener.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QSharedPointer>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>

class QIODevice;
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

namespace vek::core {

// One delivery to a callback URL. The owner fills it in; the sender keeps the retry count and the final
// status. Both callbacks must be set.
struct WebhookResponseInfoBase
{
    virtual ~WebhookResponseInfoBase() = default;

    QString url;
    std::function<void(int)> statusCallback; // once per delivery, on the status thread
    std::function<void(int)> retryCallback; // per retry, on the sender thread, with the new retry count
    qint32 status = 0;
    qint32 retryCount = 0;
    QVariantMap headers; // replace the sender's own headers of the same name
};

// A scan result, posted unchanged.
struct WebhookResponseInfo : WebhookResponseInfoBase
{
    QByteArray body;
};

// A sanitized file: the device's whole content, posted from its start by every attempt. Not owned; it must
// stay open until the delivery has ended. Null posts an empty body.
struct SanitizedWebhookResponseInfo : WebhookResponseInfoBase
{
    QIODevice *device = nullptr;
};

using webhook_info_ptr = QSharedPointer<WebhookResponseInfoBase>;

// The request options that name callback targets.
extern const QStringList WebhookRequestOptionNames;

// The text of a failed delivery's network error code; "unknown error" for a code without one.
QString webhookErrorDescription(int code);

class WebhookStatusDbWorker;

// Posts scan results to their callback URLs from a thread of its own, retries failed deliveries with the
// delays of the webhook settings and hands every ended delivery to a status thread, which runs its status
// callback. Redirects are followed only within the origin of the callback URL.
class WebhookResponser : public EventLoopThread, public WebhookRetrylistener
{
    Q_OBJECT

public:
    // How long one post may take in all, answer included, before it is aborted and counts as failed: room for a
    // large sanitized file on a slow link, far beyond any result post.
    static constexpr int PostDeadlineMs = 30 * 60 * 1000;
    // The most of a receiver's answer held at once; the answer is read and dropped as it arrives.
    static constexpr qint64 ReplyBufferBytes = 64 * 1024;
    // How long the stop waits for the status thread to store the statuses of deliveries already ended.
    static constexpr int StatusDrainWaitMs = 10000;

    explicit WebhookResponser(int postDeadlineMs = PostDeadlineMs);
    ~WebhookResponser() override;

signals:
    void newRequest_signal(vek::core::webhook_info_ptr info);

public slots:
    virtual void newRequest_slot(vek::core::webhook_info_ptr info);
    void finished_slot(QNetworkReply *reply);
    void sslErrors_slot(QNetworkReply *reply, QList<QSslError> errors);

protected:
    void finalize() override;
    void prepare() override;

    // The URL, TLS configuration, redirect policy and the record's own headers, on top of what the caller
    // set; the record's headers go last so that they win.
    void completeRequest(QNetworkRequest &request, const WebhookResponseInfoBase &info) const;
    QNetworkAccessManager *networkManager() const { return m_manager; }
    void addReply(QNetworkReply *reply, const webhook_info_ptr &info);

private:
    // True when a retry has been scheduled.
    bool handleWebhookReply(const webhook_info_ptr &info, QNetworkReply *reply);
    bool retry(const webhook_info_ptr &info, int status);

    QNetworkAccessManager *m_manager = nullptr; // sender thread; deleted when it finishes
    QMap<QNetworkReply *, webhook_info_ptr> m_replies; // sender thread only
    std::unique_ptr<WebhookStatusDbWorker> m_statusThread;
    QSslConfiguration m_sslConfiguration;
    const int m_postDeadlineMs;
};

// Posts sanitized files the same way; the transfer time-out does not apply to them, the post deadline does.
class SanitizedWebhookResponser : public WebhookResponser
{
    Q_OBJECT

public:
    explicit SanitizedWebhookResponser(int postDeadlineMs = PostDeadlineMs)
        : WebhookResponser(postDeadlineMs)
    {
    }

public slots:
    void newRequest_slot(vek::core::webhook_info_ptr info) override;
};

} // namespace vek::core

Q_DECLARE_METATYPE(vek::core::webhook_info_ptr)
