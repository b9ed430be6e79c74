#pragma once

#include <QObject>
#include <QVariantMap>

namespace vek::Extension {
class ExtensionManager;
}

namespace vek::core {

// What a client of one extension module holds: the extension host, and the module's entry of the host's
// set-up request. Both are written once at start-up, before other threads use the client.
class ModuleClient : public QObject
{
    Q_OBJECT

public:
    ~ModuleClient() override;

    // A copy of the module configuration, for the host's set-up request.
    QVariantMap configuration() const;
    // Keeps the host only.
    void setExtensionManager(Extension::ExtensionManager *host);
    Extension::ExtensionManager *extensionManager() const { return m_extensionManager; }

protected:
    explicit ModuleClient(const QVariantMap &configuration);

private:
    Extension::ExtensionManager *m_extensionManager = nullptr; // not owned
    const QVariantMap m_configuration;
};

} // namespace vek::core
