#pragma once

#include <QCoreApplication>
#include <QHostAddress>
#include <QString>

namespace vek::config {

// The settings through which the REST front end's supervisor configures and starts nginx.
class RestConfiguration
{
public:
    virtual QHostAddress restAddress() const = 0;
    virtual quint16 restPort() const = 0;
    virtual QString socketName() const = 0;
    virtual QString nginxPrefix() const = 0;
    virtual QString nginxLibraryPath() const = 0;
    virtual QString runtimeDirectory() const = 0;
    virtual QString includedRestConfig() const = 0;
    virtual QString staticContent() const = 0;
    virtual QString defaultIncludedConfig() const { return QStringLiteral("%INCLUDED_CONFIG_LOCATION%"); }
    virtual bool nginxLogRotation() const = 0;
    virtual QString nginxDirectory() const { return QCoreApplication::applicationDirPath() + QStringLiteral("/nginx"); }

protected:
    // Not deleted through this interface.
    ~RestConfiguration() = default;
};

} // namespace vek::config
