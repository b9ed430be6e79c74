#pragma once

#include "common/base/extensionapi.h"
#include "core/agent/moduleclient.h"

#include <QString>
#include <QVariantMap>

namespace vek::core {

// The client of the engine-kernel module "ekm": converts an engine's stored scan preferences, sets an
// engine's target version, books the engine events for the update pool and relays the module's log
// records into the core's logger. The operations may be called from any thread once set up.
class CoreEngineKernel : public ModuleClient
{
    Q_OBJECT

public:
    explicit CoreEngineKernel(const QVariantMap &configuration);
    ~CoreEngineKernel() override;

    // Method call of "ekm": a reply without "rc" succeeds; a negative one adds "error_rc" to the output.
    static bool invoke(
        Extension::ExtensionManager *host, quint16 mid, const QVariantMap &input, QVariantMap *output, QString *error);
    // Event booking of "ekm": a reply without "rc" fails.
    static bool book(Extension::ExtensionManager *host, kvs_notify_t callback, void *context, quint16 event,
        const QVariantMap &input, QString *error);

    // Keeps the host and installs the log relay; the client works without the relay when that fails.
    void setup(Extension::ExtensionManager *host);

    // Method 1208. The schema version goes out as a number (0 when the text is none).
    bool handleScanPreferences(const QString &engineId, const QString &prefIn, const QString &prefSchemaVersion,
        quint64 timeout, QVariantMap *output, QString *error);
    // Method 1210.
    bool setEngineTargetVersion(const QString &engineId, const QString &targetVersion, QString *error);
    // The engine events of the update pool.
    bool bookEvent1221(kvs_notify_t callback, void *context, QString *error);
    bool bookEvent1222(kvs_notify_t callback, void *context, QString *error);

private:
    void setupLogCallback();
    // Runs on the module's thread; the record stays the module's.
    static void onModuleLog(const QVariantMap *record, void *context);
};

} // namespace vek::core
