#pragma once

#include "common/base/basethread.h"
#include "common/log/debugtext.h"

#include <QDebug>
#include <QString>
#include <QThread>

namespace vek::workflow {

using Log::debugText;

// The "workflow_id" of the engine's log records: the current work's thread object as the debug stream
// shows it.
inline QString currentWorkflowId()
{
    return debugText(currentWorkThread());
}

} // namespace vek::workflow
