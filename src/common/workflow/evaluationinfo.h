#pragma once

#include <QMetaType>
#include <QString>
#include <QVariantMap>

namespace vek::workflow {

// One expression to evaluate; lives on the caller's stack while the pool works on it.
struct EvaluationInfo
{
    QString expression;
    QVariantMap variables; // global script variables for this evaluation only
    bool result = false; // written by the evaluator
};

} // namespace vek::workflow

Q_DECLARE_METATYPE(vek::workflow::EvaluationInfo *)
