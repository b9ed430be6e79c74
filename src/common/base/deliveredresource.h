#pragma once

#include "common/base/downloadresource.h"
#include "common/base/sanitizerannotations.h"

namespace vek {

// A finished download on its way to the receiver of vek::HttpDownloader::downloadDone_signal, which takes it
// as a DownloadResource pointer. Qt queues it to a receiver on another thread out of ThreadSanitizer's sight,
// so the hand-over is marked here, for every receiver: making it publishes what the downloader wrote, Qt's
// copy into the queued call is left out of the record, and taking the pointer out, as the receiver's slot is
// called, takes the downloader's side.
class DeliveredResource
{
public:
    explicit DeliveredResource(DownloadResource *resource)
        : m_resource(resource)
    {
        sanitizerRelease(resource);
    }

    DeliveredResource(const DeliveredResource &other)
    {
#ifdef VEK_TSAN_ANNOTATIONS
        __tsan_ignore_thread_begin();
#endif
        m_resource = other.m_resource;
#ifdef VEK_TSAN_ANNOTATIONS
        __tsan_ignore_thread_end();
#endif
    }

    operator DownloadResource *() const
    {
        sanitizerAcquire(m_resource);
        return m_resource;
    }

private:
    DownloadResource *m_resource;
};

} // namespace vek
