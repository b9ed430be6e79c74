/*
 * Validates the update settings by running a table of required keys in order and then one optional
 * key, returning the first error text or an empty string. The pick-up folder check is part of that
 * table and works on the disk, so validating a request can create a directory.
 */
#include "common/rest/updatevalidator.h"

#include "common/base/commonfunctions.h"
#include "common/log/log.h"
#include "common/rest/validatorterms.h"

#include <QDir>
#include <QFileInfo>

namespace vek::rest {

using namespace terms;

namespace {

const char *const Category = "common.update";

bool isValidPeriodList(const QVariant &value)
{
    if (!value.canConvert<QVariantList>())
        return false;
    // An empty list passes: no period is disabled.
    for (const QVariant &element : value.toList()) {
        if (!element.canConvert<QVariantMap>())
            return false;
        const QVariantMap period = element.toMap();
        // A missing bound counts as 0: {"to": 5} is the period 0 to 5, while {"from": 5} gives 5 >
        // 0 and is refused. Equal bounds are allowed.
        const std::optional<int> from = toInt(period.value(QStringLiteral("from"), 0));
        const std::optional<int> to = toInt(period.value(QStringLiteral("to"), 0));
        if (!from || !to || *from > *to)
            return false;
    }
    return true;
}

} // namespace

QString UpdateValidator::validate(const QVariantMap &value)
{
    using Check = std::function<bool(const QVariant &)>;
    // The order matters: a bad "autoupdateperiod" or "source" ends the loop before
    // checkPickupFolder can create a directory.
    const std::pair<const char *, Check> rules[] = {
        { "autoupdateperiod", isInt },
        { "source", [](const QVariant &source) { return updateSourceValues.contains(source.toString()); } },
        { "pickupfolder", [](const QVariant &folder) { return checkPickupFolder(folder.toString()); } },
        { "deleteafterimport", isExactBool },
        { "disabledupdate", isValidPeriodList },
    };
    for (const auto &[key, check] : rules) {
        const QString answer = checkRequired(value, QLatin1String(key), check);
        if (!answer.isEmpty())
            return answer;
    }
    const QString skipDependency = QStringLiteral("skipenginedependency");
    // Unlike the keys in the table this one may be absent; it is only checked when the request has
    // it.
    if (value.contains(skipDependency) && !isBool(value, skipDependency))
        return invalidValue(skipDependency);
    return QString();
}

bool UpdateValidator::checkPickupFolder(const QString &path)
{
    // Has to come first, because an empty path counts as relative and would be refused by the next
    // test.
    if (path.isEmpty()) {
        VEK_LOG_DEBUG(1071, Category, "Updates pickup path set to empty, no update pickup will occur");
        return true;
    }
    const QFileInfo info(path);
    if (info.isRelative()) {
        VEK_LOG_DEBUG(1072, Category, "Updates pickup path must be absolute path", { "path", path });
        return false;
    }
    if (!info.exists()) {
        VEK_LOG_DEBUG(1073, Category, "Pickup path does not exist, creating it", { "path", path });
        // mkpath on "." creates the path itself together with any missing parents. A folder
        // created here is accepted without the write test below, which only existing folders
        // reach.
        if (!QDir(path).mkpath(QStringLiteral("."))) {
            VEK_LOG_DEBUG(1074, Category, "Failed to create set pickup path", { "path", path });
            return false;
        }
        return true;
    }
    if (!info.isDir()) {
        VEK_LOG_DEBUG(1075, Category, "Submitted update pickup path is not a directory", { "path", path });
        return false;
    }
    VEK_LOG_DEBUG(1076, Category, "Checking pickup path is writable", { "path", path });
    if (!canCreateFileIn(path)) {
        VEK_LOG_DEBUG(1077, Category, "Could not write to set update pickup path", { "path", path });
        return false;
    }
    VEK_LOG_DEBUG(1078, Category, "Update pickup path tested successfully", { "path", path });
    return true;
}

} // namespace vek::rest
