#pragma once

namespace vek::core {

// Registers the scan records, the result list and the verdict under their full names and under the short
// ones that signal signatures use ("ScanRequest", "QVector<ScanResult>", "ScanVerdict"), so that queued
// connections made by name carry them. Safe to call more than once, from any thread.
void registerScanMetaTypes();

} // namespace vek::core
