#pragma once

#include <QString>
#include <QtGlobal>

namespace Log {

// Severity of a record; a higher value is more severe.
enum Level : qint32 {
    Dump = 0,
    Debug = 1,
    Info = 2,
    Warning = 3,
    Error = 4,
};

inline constexpr int LevelCount = 5;

// Labels are exactly seven characters so that aligned log lines stay aligned.
inline constexpr const char *LevelLabels[LevelCount] = { "DUMP   ", "DEBUG  ", "INFO   ", "WARNING", "ERROR  " };

struct LevelKeyword
{
    const char *keyword;
    qint32 level;
};

// The words the configuration uses for the levels; matched exactly.
inline constexpr LevelKeyword LevelKeywords[LevelCount] = {
    { "dump_internal", Dump },
    { "debug", Debug },
    { "info", Info },
    { "warning", Warning },
    { "error", Error },
};

// The seven-character label; a value outside the table is labelled as an error.
QString levelName(qint32 level);

// Throws Log::LoggerException for anything but the five keywords.
qint32 levelFromName(const QString &name);

// Syslog PRI of the daemon facility; any unknown level maps to error.
int syslogPriority(qint32 level);

} // namespace Log
