#pragma once

#include "common/base/dbprivate.h"
#include "core/scan/cloudrequest.h"

#include <QObject>

namespace vek::core {

// The facade of the "cloud" schema: the cloud requests of quarantined files. At start it has this
// instance's uploads that were left in progress reset. Its signals announce the start and end of an
// upload to the cloud quarantine.
class CloudDb : public QObject, public sql::DbPrivate
{
    Q_OBJECT

public:
    static constexpr int CloudSchemaVersion = 3;

    Q_INVOKABLE CloudDb();
    ~CloudDb() override;

    // The facade's own start, then the clean-up of uploads left in progress, whose failure is only logged.
    void init(Extension::ExtensionManager *extensionManager) override;

    void cleanUpInProgressFiles();
    // True when the request's row was found and copied into the record. Instance 0 means this instance.
    bool getRequest(const QString &dataId, CloudRequest *request, quint16 instanceId = 0);

signals:
    void insertCloudRequest_signal(QString fileId);
    void finishCloudRequest_signal(QString fileId, QString state);
};

} // namespace vek::core
