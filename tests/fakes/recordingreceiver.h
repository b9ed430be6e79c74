#pragma once

#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QVariantMap>

namespace vek::test {

// The host's receiver of internal events, standing in: keeps a copy of every internal event delivered to
// it, in delivery order, and accepts it. Other events go to QObject. Readable from any thread.
class RecordingReceiver : public QObject
{
public:
    struct Event
    {
        QString name;
        QString topic;
        QVariantMap data;
        QObject *sender = nullptr; // compared, never dereferenced
    };

    bool event(QEvent *event) override;

    // Delivers the internal events posted to this receiver so far (on the calling thread, which must be
    // the receiver's).
    void deliverPosted();
    QList<Event> events() const;
    QStringList names() const;
    void clear();

private:
    mutable QMutex m_mutex;
    QList<Event> m_events;
};

} // namespace vek::test
