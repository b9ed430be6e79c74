#pragma once

#include <QByteArray>
#include <QHash>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPair>

class QNetworkAccessManager;

namespace vek {

// Posts request bodies for callers on any thread without making them wait; the outcome goes to the log
// only. It has no thread of its own: posts run on the thread it lives on, which must run an event loop.
class NetworkManager : public QObject
{
    Q_OBJECT

public:
    NetworkManager();
    // Delete it on its own thread: posts handed over but not yet sent are dropped with their data.
    ~NetworkManager() override;

signals:
    // Takes ownership of both heap objects.
    void postWithByteArray_signal(QNetworkRequest *request, QByteArray *content);

public slots:
    void postWithByteArray_slot(QNetworkRequest *request, QByteArray *content);
    void requestFinished_slot(QNetworkReply *in_reply);

private:
    QNetworkAccessManager *m_manager; // child
    QHash<QNetworkReply *, QPair<QNetworkRequest *, QByteArray *>> m_pending;
    bool m_closing = false;
};

} // namespace vek
