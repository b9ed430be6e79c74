#pragma once

#include <QMap>
#include <QString>

namespace vek::core {

// Engine key -> the name under which the engine is shown; fixed for the program's lifetime.
extern const QMap<QString, QString> EngineDisplayNames;

} // namespace vek::core
