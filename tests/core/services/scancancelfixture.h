#pragma once

#include "../scan/scandbfixture.h"

#include "core/scan/scandb.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>

namespace vek::test {

// The scan data with the host's result operation recorded as "dataId:result:avResult".
class RecordingScanDb : public core::ScanDb
{
public:
    using ScanDb::ScanDb;

    void setRequestResult(const QString &dataId, quint16 result, quint16 avResult) override
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        m_results.append(QStringLiteral("%1:%2:%3").arg(dataId).arg(result).arg(avResult));
    }
    QStringList results() const
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        return m_results;
    }

private:
    // Not Qt's: ThreadSanitizer sees through the standard one.
    mutable std::mutex m_mutex;
    QStringList m_results;
};

// A running scan of the fixture's instance, not blocked, with one block reason to be replaced.
inline core::ScanRequest runningRequest(const QString &dataId)
{
    core::ScanRequest request;
    request.data_id = dataId;
    request.instance_id = 1;
    request.blocked = false;
    request.blocked_reason = { 7 };
    return request;
}

// A recording scan data service in the registry, over the facade of the fake "dbpg" (instance id 1), which
// finds no stored request. Requests are made active with addActive().
class ScanCancelFixture : public ScanDbFixture
{
protected:
    void SetUp() override
    {
        ScanDbFixture::SetUp();
        fake().setRows(QStringLiteral("scan.getRequestIdByDataId"), {});
        scanDb = std::make_unique<RecordingScanDb>(initialisedDb(), &registry, 300, nullptr);
        ASSERT_EQ(scanDb->instanceId(), runningRequest(QString()).instance_id);
        registry.add<core::ScanDb>(scanDb.get());
    }
    void TearDown() override
    {
        scanDb.reset();
        ScanDbFixture::TearDown();
    }

    // "blocked" or "open", and the block reasons, of the active request.
    QString blockedState(const QString &dataId) const
    {
        const std::unique_ptr<core::ScanRequest> request(scanDb->getCachedRequest(dataId));
        if (!request)
            return QStringLiteral("missing");
        QStringList reasons;
        for (quint16 reason : request->blocked_reason)
            reasons.append(QString::number(reason));
        reasons.sort();
        return (request->blocked ? QStringLiteral("blocked") : QStringLiteral("open")) + "[" + reasons.join(',') + "]";
    }

    std::unique_ptr<RecordingScanDb> scanDb;
};

} // namespace vek::test
