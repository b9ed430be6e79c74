#pragma once

#include <QMutex>
#include <QObject>
#include <QTimer>

namespace vek::core {

class CloudDb;
class Quarantine;

// Offers quarantined files to the cloud: on the send timer one internal event per waiting file, on the
// query timer one event that has the progress of running uploads fetched; the start and end of each upload
// reach the quarantine's queue. Lives in one thread; its timers belong to it.
class Cloud : public QObject
{
    Q_OBJECT

public:
    static constexpr int DefaultFrequency = 60; // seconds

    // None is owned. The receiver gets the events.
    Cloud(QObject *receiver, CloudDb *cloudDb, Quarantine *quarantine, QObject *parent = nullptr);
    ~Cloud() override;

    // Takes a new set of settings (from any thread) and announces it.
    void applySettings(bool enabled, int sendFrequency, int queryFrequency);

    const QTimer &sendTimer() const { return m_sendTimer; }
    const QTimer &queryTimer() const { return m_queryTimer; }
    qint64 postedCount() const { return m_postedCount; }

signals:
    void newConfiguration_signal();

public slots:
    void insertCloudRequest_slot(QString fileId);
    void finishCloudRequest_slot(QString fileId, QString state);
    void startUpdate_slot();
    void checkQuarantine_slot();
    void newConfiguration_slot();

private:
    bool isEnabled() const;
    void rebuildCache();

    QObject *const m_receiver;
    CloudDb *const m_cloudDb;
    Quarantine *const m_quarantine;
    QTimer m_queryTimer { this };
    QTimer m_sendTimer { this };
    mutable QMutex m_settingsMutex; // the three settings, written by the settings store's thread
    int m_queryFrequency = DefaultFrequency;
    bool m_enabled = false;
    int m_sendFrequency = DefaultFrequency;
    qint64 m_postedCount = 0;
    bool m_resyncPending = false;
    bool m_sendingOn = false; // as the last configuration applied left it
};

} // namespace vek::core
