#pragma once

#include <QString>
#include <QStringList>

namespace vek {
class ServiceRegistry;
}

namespace vek::core {

// Cancels the active scans of these data ids, also stopping a download of the file that is still under way.
// Returns true; `error` holds the outcome of the last id that could not be cancelled ("invalid",
// "instance_mismatched" or "finished") and is left alone for the ids that were.
bool cancelScanByDataId(ServiceRegistry *registry, const QStringList &dataIds, QString &error);

} // namespace vek::core
