#pragma once

#include <QString>

namespace vek::core {

// The sanitized output file of a request.
struct SanitizedFileInfo
{
    QString signature;
    QString converted_to;
    QString converted_destination;
    QString path;
};

// The DLP output file of a request.
struct DlpFileInfo
{
    QString signature;
    QString converted_destination;
    QString path;
};

} // namespace vek::core
