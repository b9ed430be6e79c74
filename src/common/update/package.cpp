#include "common/update/package.h"

#include "common/log/log.h"

namespace vek::update {

namespace {

constexpr int GeneratedCell = 8;

} // namespace

Package packageFromRow(const QVariantList &row)
{
    Package package;
    package.engineId = row.value(0).toString();
    package.version = row.value(1).toString();
    package.name = row.value(2).toString();
    package.type = row.value(3).toString();
    package.folder = row.value(4).toString();
    package.arcPath = package.folder + QLatin1Char('/') + row.value(5).toString();
    package.descPath = package.folder + QStringLiteral("/packagedescriptor.yml");
    package.state = PackageState(row.value(6).toInt());
    package.dTime = row.value(7).toULongLong();
    // The flag has a cell of its own: the archive name says nothing about who made the package, and a
    // generated package skips the signature check.
    package.generated = row.value(GeneratedCell).toBool();
    VEK_LOG_DEBUG(927, "common.update", "Read out package package from database", { "engineId", package.engineId },
        { "name", package.name }, { "type", package.type }, { "version", package.version },
        { "state", QString::number(qint32(package.state)) }, { "dTime", QString::number(package.dTime) },
        { "arcPath", package.arcPath }, { "descPath", package.descPath }, { "folder", package.folder },
        { "generated", package.generated ? QStringLiteral("true") : QStringLiteral("false") });
    return package;
}

} // namespace vek::update
