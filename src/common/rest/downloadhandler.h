#pragma once

#include "common/base/clock.h"

#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>

namespace vek::rest {

// Single-use download identifiers: one per user, redeemed once from a matching address, gone after ten to
// twenty seconds unredeemed. Confined to the thread that owns it; other threads reach it only through the
// three request signals, each a blocking queued call (never emitted on the owner thread).
class DownloadHandler : public QObject
{
    Q_OBJECT

public:
    static constexpr int CleanUpIntervalMs = 10000;
    // An identifier at least this old is removed by a clean-up tick.
    static constexpr qint64 MaxAgeMs = 10000;

    // The clean-up interval is a parameter so that tests need not wait ten seconds for a tick.
    explicit DownloadHandler(
        const Clock *clock = Clock::system(), int cleanUpIntervalMs = CleanUpIntervalMs, QObject *parent = nullptr);
    ~DownloadHandler() override;

protected:
    bool event(QEvent *event) override;

signals:
    void addDownloadId_signal(qulonglong userId, QString downloadId, QString sourceIp, bool *result);
    void removeDownloadId_signal(qulonglong userId, bool *result);
    void getUserIdForDownload_signal(QString downloadId, QString sourceIp, quint64 *userId);

private slots:
    void addDownloadId_slot(qulonglong userId, const QString &downloadId, const QString &sourceIp, bool *result);
    void removeDownloadId_slot(qulonglong userId, bool *result);
    void getUserIdForDownload_slot(const QString &downloadId, const QString &sourceIp, quint64 *userId);
    void cleanUpDownloadId_slot();

private:
    struct DownloadInfo
    {
        QString downloadId;
        QString sourceIp;
        qint64 created = 0;
    };

    // Stops the timer once nothing is left to clean up.
    void checkTimer();

    const Clock *m_clock;
    QMap<quint64, DownloadInfo> m_downloads;
    QTimer *m_cleanUpTimer;
};

} // namespace vek::rest
