#pragma once

#include <QByteArray>
#include <QString>

namespace vek {

// The process-wide deployment-ID prefix, set once by the program's entry from the configuration.
void setDeploymentIdPrefix(const QString &prefix);
// The prefix as UTF-8 bytes, or "TRVX" when none was set.
QByteArray deploymentIdPrefix();
QString deploymentIdPrefixString();

// The installation's identity text: the deployment-ID prefix followed by a stable per-machine id
// (the machine id when the system has one, else one generated once and kept in stateDirectory).
QString installationIdentity(const QString &stateDirectory);

} // namespace vek
