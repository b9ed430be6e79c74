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

// True for a row whose text the rewrite changes, decided without running the rewrite.
QString changeCondition();

// Lists every instance with its last refreshed request id.
QString selectInstancesStatement();

// Rewrites the rows of one instance newer than its last refresh whose text changes; binds the last
// request id, then the instance id. An even run is already literal and is left as it is.
QString normalizeStatement();

} // namespace vek::tools
