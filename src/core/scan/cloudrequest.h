#pragma once

#include <QString>
#include <QtGlobal>

namespace vek::core {

// The states of a cloud request (one upload of a quarantined file).
namespace cloudstate {
inline const QString NotAnalyzed = QStringLiteral("NOT_ANALYZED");
inline const QString Failed = QStringLiteral("FAILED");
inline const QString Invalid = QStringLiteral("INVALID");
inline const QString Uploading = QStringLiteral("UPLOADING");
inline const QString Analyzing = QStringLiteral("ANALYZING");
inline const QString Finished = QStringLiteral("FINISHED");
} // namespace cloudstate

// A cloud request row as "cloud.getRequest" answers it. Only the state has a meaning here; the other
// columns belong to the workflows that upload files.
struct CloudRequest
{
    QString column0;
    QString column1;
    QString column2;
    QString state = cloudstate::Invalid; // until the row has been read
    qint64 column4 = 0;
    QString column5;
    QString column6;
    QString column7;
};

} // namespace vek::core
