#pragma once

#include <QString>

namespace vek::tools {

// The column a run rewrites; messages call it the "data".
inline constexpr char TargetColumn[] = "filetype_details";

// Finds each whole run of backslashes (with the character before it) that ends in a lone surrogate,
// "u0000" or "x" escape, case-insensitively; a valid surrogate pair (an escape backslash before each
// half) is matched so it stays (all but its last digit, which may be the character before the next run).
// Captures: 1 the character before the run, 2 the even part of the run, 3 a pair, 4 the backslash
// that makes the run odd. Written without lookbehind, which the server evaluates slowly.
QString escapePattern();
// Keeps everything matched and doubles the odd backslash, so the escape reads as a literal backslash.
QString escapeReplacement();

// Lists every instance with its last refreshed request id.
QString selectInstancesStatement();

// Run once on the tool's connection before the instances: the planner prices the regular expressions like
// an addition and each gathered row is a 6-byte key, so by default it would read a large table in one process.
QString sessionSettingsStatement();

// The two statements that normalize one instance. The first finds the row versions of the instance newer
// than its last refresh whose text changes, as one array of their ctids (NULL when there is none); it is a
// plain read, which the server may run with parallel workers. Binds the last request id, then the instance id.
QString selectChangingRowsStatement();
// Rewrites the rows of that array, each only if it still meets the same condition, so a row written by
// someone else in between is judged by what it holds now. Binds the last request id, the instance id, then
// the array. An even run of backslashes is already literal and is left as it is.
QString normalizeStatement();

} // namespace vek::tools
