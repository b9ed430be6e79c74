#pragma once

#include <QString>

namespace vek::tools {

// The column a run rewrites; messages call it the "data".
inline constexpr char TargetColumn[] = "filetype_details";

// Matches a whole run of an odd number of backslashes whose last one introduces a lone surrogate,
// "u0000" or "x" escape (case-insensitive). Each alternative captures its run.
QString escapePattern();

// Lists every instance with its last refreshed request id.
QString selectInstancesStatement();

// Rewrites the matching rows of one instance; binds the last request id, then the instance id.
// An odd run gets one more backslash, so the escape reads as a literal backslash; an even run is
// already literal and rows without a match are left alone.
QString normalizeStatement();

} // namespace vek::tools
