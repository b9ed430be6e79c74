#pragma once

#include <QDebug>
#include <QString>
#include <QThread>

namespace vek::workflow {

// The text Qt's debug stream gives for a value, trimmed, as workflow log records show values.
template <class T> QString debugText(const T &value)
{
    QString text;
    QDebug(&text) << value;
    return text.trimmed();
}

// The "workflow_id" of the engine's log records: the current thread object as the debug stream shows it.
inline QString currentWorkflowId()
{
    return debugText(QThread::currentThread());
}

} // namespace vek::workflow
