#pragma once

#include <QString>

namespace vek::update {

// The engine id without its API version ("eng_3_linux" → "eng_linux"): the key of per-engine rows that
// do not depend on the version.
QString genericEngineId(const QString &engineId);

// A SQL LIKE pattern (escape character "\") that matches the package folders of every API version of the
// engine: "eng_3_linux" → "eng\_%\_linux". The id's own "\", "%" and "_" match only themselves.
QString folderLikePattern(const QString &engineId);

} // namespace vek::update
