#pragma once

#include <QString>

namespace Log {

// Compresses a rotated log to a gzip file and removes the log once the gzip file has been read back whole
// and matches it. The gzip file appears under its final name only when it is complete; on failure nothing
// but the uncompressed log remains. Blocks for the whole work, so callers run it off their event loop.
bool compressRotatedLog(const QString &rotated, const QString &compressed);

} // namespace Log
