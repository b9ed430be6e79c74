#pragma once

#include "common/base/sanitizerannotations.h"

#include <QReadLocker>
#include <QReadWriteLock>
#include <QWriteLocker>

namespace vek::core {

// Every table of the status manager is read as a copy and replaced whole, each under its own lock.
template <typename T> T copyUnder(QReadWriteLock &lock, const T &value)
{
    QReadLocker locker(&lock);
    const SanitizerLockScope ordering(&lock);
    return value;
}

template <typename T> void replaceUnder(QReadWriteLock &lock, T &table, const T &value)
{
    QWriteLocker locker(&lock);
    const SanitizerLockScope ordering(&lock);
    table = value;
}

} // namespace vek::core
