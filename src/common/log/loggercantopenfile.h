#pragma once

#include "common/log/loggerexception.h"

namespace Log {

// A log sink (a file, standard output) that cannot be opened for writing.
class LoggerCantOpenFile : public LoggerException
{
public:
    explicit LoggerCantOpenFile(const QString &message);

    void raise() const override;
    LoggerCantOpenFile *clone() const override;
};

} // namespace Log
