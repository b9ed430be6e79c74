#pragma once

#include <QtGlobal>

#include <atomic>

namespace vek::update {

// The update state that the downloader writes and its owner reports; each field is read on its own from
// any thread.
struct UpdateStatus
{
    std::atomic<qint64> lastUpdateStart { 0 }; // ms since the epoch
    std::atomic<qint64> nextUpdateTime { 0 }; // ms since the epoch; 0 when no automatic run is scheduled
    std::atomic<bool> updateInProgress { false };
    std::atomic<bool> downloadInProgress { false };
    std::atomic<bool> exportInProgress { false };
};

} // namespace vek::update
