#pragma once

#include "common/base/sanitizerannotations.h"
#include "core/services/basedownloader.h"

#include <QFile>
#include <QReadLocker>
#include <QWriteLocker>

#include <atomic>

namespace vek::test {

// A file to scan: reset() starts it afresh with the caller's expected size.
class FileResource : public core::BaseDownloadResource
{
public:
    FileResource(const QString &path, qint64 expected)
        : m_expected(expected)
    {
        m_file.setFileName(path);
        m_file.open(QIODevice::ReadWrite | QIODevice::Truncate);
        device = &m_file;
        expectedSize = expected;
    }

    void reset() override
    {
        ++resets;
        QWriteLocker locker(&lock);
        const vek::SanitizerLockScope scope(&lock);
        m_file.resize(0);
        m_file.seek(0);
        status = 0;
        error.clear();
        bytesWritten = 0;
        expectedSize = m_expected;
    }

    struct Outcome
    {
        qint32 status = 0;
        QString error;
        qint64 bytesWritten = 0;
        qint64 expectedSize = 0;
        QUrl url;
    };

    // What a caller on another thread sees.
    Outcome outcome()
    {
        QReadLocker locker(&lock);
        const vek::SanitizerLockScope scope(&lock);
        return { status, error, bytesWritten, expectedSize, url };
    }

    QByteArray content() const
    {
        QFile file(m_file.fileName());
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }

    std::atomic<int> resets { 0 };

private:
    QFile m_file;
    qint64 m_expected;
};

// Tells the test when a download has ended: after that the downloader touches its resource no more.
class TestDownloader : public core::BaseDownloader
{
public:
    using core::BaseDownloader::BaseDownloader;

    std::atomic<int> finished { 0 };

protected:
    void finishDownload(core::BaseDownloadContext *context) override
    {
        core::BaseDownloader::finishDownload(context);
        ++finished;
    }
};

} // namespace vek::test
