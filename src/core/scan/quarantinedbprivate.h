#pragma once

#include "core/scan/quarantinedfile.h"
#include "core/scan/storagedbprivate.h"

#include <QMap>
#include <QMutex>
#include <QStringList>
#include <QVariantMap>

namespace vek::core {

// Where a quarantined file stands on its way to cloud analysis.
struct QuarantineUploadState
{
    int failedUploads = 0;
    bool uploading = false;
};

// The quarantine's database facade and its cloud-upload queue: the files still to be analysed in the
// cloud, each with its failed uploads, given up at the third. Every operation may be called from any
// thread; none throws.
class QuarantineDbPrivate : public StorageDbPrivate
{
public:
    static constexpr int QuarantineSchemaVersion = 1;
    static constexpr int MaxFailedUploads = 3;

    explicit QuarantineDbPrivate(const Clock *clock = Clock::system());
    ~QuarantineDbPrivate() override;

    // Appends the ids of the files not yet analysed in the cloud.
    void getNotAnalyzedFileIds(QStringList &ids);
    // True when the file exists; fills the record when one is given. With anyInstance the file may belong
    // to any instance.
    bool getQuarantinedFileByFileId(const QString &fileId, QuarantinedFile *file, bool anyInstance);

    // File id -> failed uploads so far.
    void mergeFailedUploads(const QVariantMap &failures);
    // Appends the ids waiting for upload, in file-id order.
    void pendingUploadIds(QStringList &ids) const;
    void markUploading(const QString &fileId);
    // "FINISHED" is success; any other state counts as a failed upload.
    void finishUpload(const QString &fileId, const QString &state);
    void clearUploadCache();
    // A snapshot of the queue, in file-id order.
    QMap<QString, QuarantineUploadState> uploadCache() const;

    void setCloudUploadEnabled(bool enabled);
    bool isCloudUploadEnabled() const;

private:
    mutable QMutex m_uploadCacheMutex;
    QMap<QString, QuarantineUploadState> m_uploadCache;
    mutable QMutex m_cloudUploadMutex;
    bool m_cloudUploadEnabled = false;
};

} // namespace vek::core
