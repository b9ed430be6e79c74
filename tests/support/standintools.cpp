/*
 * Writes shell scripts that replace external tools and lets a configuration loader return their
 * paths, falling back to the base class while a path is empty.
 */
#include "standintools.h"

#include <QFile>

#include <stdexcept>

namespace vek::test {

QString writeStandInTool(const TempDir &dir, const QString &name, const QByteArray &script)
{
    const QString path = dir.writeFile(name, QByteArrayLiteral("#!/bin/sh\n") + script);
    // Only the owner gets permissions, so a script cannot be run under another unprivileged
    // account.
    if (!QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        throw std::runtime_error("cannot make " + path.toStdString() + " executable");
    return path;
}

QString StandInToolsLoader::migrateToolPath() const
{
    return m_migrateToolPath.isEmpty() ? CoreConfigLoader::migrateToolPath() : m_migrateToolPath;
}

QString StandInToolsLoader::upgradeToolPath() const
{
    return m_upgradeToolPath.isEmpty() ? CoreConfigLoader::upgradeToolPath() : m_upgradeToolPath;
}

} // namespace vek::test
