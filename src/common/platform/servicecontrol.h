#pragma once

#include <QString>

#include <memory>

namespace vek::platform {

// The outcome of one service command: its exit code (-2 when it could not be started) and its output.
struct ServiceCommandResult
{
    int exitCode = -2;
    QString output;
};

// Registration and control of the database server as a system service. The operations mirror the
// commands the bootstrap issues; one implementation drives the local machine, a recording fake
// checks the command sequences in tests.
class ServiceControl
{
public:
    virtual ~ServiceControl() = default;

    // The server's own status command: exit code 0 when it runs, 3 when it does not.
    virtual ServiceCommandResult status(const QString &pgCtlPath, const QString &dataDirectory, int waitMs) = 0;
    // Whether a service of that name is registered.
    virtual bool exists(const QString &serviceName) = 0;
    virtual void registerService(const QString &serviceName, const QString &pgCtlPath, const QString &dataDirectory,
                                 int port)
        = 0;
    // The server's start-up log goes to the folder "log" of its data directory, which the caller makes.
    virtual void start(const QString &serviceName) = 0;
    virtual void stop(const QString &serviceName) = 0;
    // Forcibly ends a server process left behind, but only a server process of that data directory.
    virtual ServiceCommandResult kill(qint64 pid, const QString &dataDirectory, int waitMs) = 0;
    // Removes the registration; the result is the command's exit code.
    virtual int unregisterService(const QString &serviceName, const QString &pgCtlPath) = 0;

    // The implementation for this machine; registrations are kept in the given private directory.
    static std::unique_ptr<ServiceControl> createDefault(const QString &runtimeDirectory);
};

} // namespace vek::platform
