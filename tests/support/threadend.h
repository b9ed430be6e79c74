#pragma once

#include "common/base/basethread.h"

#include <QThread>

namespace vek::test {

// A plain thread of the tests frees its OpenSSL state as it finishes, before its waiters wake, as the
// library's own threads do: freed by the thread's exit later, it may outlast OpenSSL's clean-up at the
// program's end and show as a leak.
inline void releaseOpenSslStateAtFinish(QThread *thread)
{
    // finished is emitted on the finishing thread itself.
    QObject::connect(
        thread, &QThread::finished, thread, [] { releaseThreadOpenSslState(); }, Qt::DirectConnection);
}

} // namespace vek::test
