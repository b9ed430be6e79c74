#pragma once

#include <QString>
#include <QVariantMap>

namespace vek::core {

// Owner of the application proxy setting. So far only its field checks, which the settings validator of
// the proxy path runs.
class ProxyManager
{
public:
    // Runs the checks of "enabled", "server" and "port" in this order (only the first with
    // `firstCheckOnly`) and stops at the first that fails; a disabled proxy stops the run without an error.
    // True when `error` stays empty.
    static bool validateProxyField(QString *error, const QVariantMap &setting, bool firstCheckOnly);
};

} // namespace vek::core
