#pragma once

#include "common/config/coreconfigloader.h"
#include "tempdir.h"

#include <QByteArray>
#include <QString>

namespace vek::test {

// Writes an executable /bin/sh script below the directory and returns its absolute path: a stand-in for
// an external program that the system runs by path.
QString writeStandInTool(const TempDir &dir, const QString &name, const QByteArray &script);

// A core configuration loader whose database migration and upgrade tools can be pointed at stand-ins;
// a path not set stays the program's own.
class StandInToolsLoader : public core::CoreConfigLoader
{
public:
    using CoreConfigLoader::CoreConfigLoader;

    void setMigrateToolPath(const QString &path) { m_migrateToolPath = path; }
    void setUpgradeToolPath(const QString &path) { m_upgradeToolPath = path; }

    QString migrateToolPath() const override;
    QString upgradeToolPath() const override;

private:
    QString m_migrateToolPath;
    QString m_upgradeToolPath;
};

} // namespace vek::test
