#include "core/settings/proxymanager.h"

#include "common/log/log.h"

#include <QRegularExpression>

#include <functional>

namespace vek::core {

namespace {

const char *const Category = "core.workflow";

struct CheckResult
{
    QString message;
    bool carryOn;
};

CheckResult checkEnabled(const QVariantMap &setting)
{
    const auto it = setting.constFind(QStringLiteral("enabled"));
    if (it == setting.constEnd()) {
        VEK_LOG_DEBUG(4771, Category, "Missing enabled proxy field");
        return { QStringLiteral("Missing enabled field"), false };
    }
    return { QString(), it->toBool() };
}

CheckResult checkPattern(const QVariantMap &setting, const QString &field, const QRegularExpression &pattern)
{
    const auto it = setting.constFind(field);
    if (it == setting.constEnd()) {
        VEK_LOG_DEBUG(4768, Category, "Missing mandatory proxy field", { "field", field });
        return { QStringLiteral("Missing %1 field").arg(field), false };
    }
    const QString value = it->toString();
    if (value.isEmpty()) {
        VEK_LOG_DEBUG(4769, Category, "Invalid field, value is empty", { "field", field });
        return { QStringLiteral("Invalid %1 field").arg(field), false };
    }
    if (!pattern.match(value).hasMatch()) {
        VEK_LOG_DEBUG(4770, Category, "Invalid field, value is not valid", { "field", field });
        return { QStringLiteral("Invalid %1 field").arg(field), false };
    }
    return { QString(), true };
}

// The whole text must match, so a trailing line break does not slip past "$".
QRegularExpression wholeText(const char *pattern)
{
    return QRegularExpression(QRegularExpression::anchoredPattern(QLatin1String(pattern)));
}

using FieldCheck = std::function<CheckResult(const QVariantMap &)>;

const QList<FieldCheck> &fieldChecks()
{
    static const QRegularExpression server = wholeText(R"(^[^\s]+$|^$)");
    static const QRegularExpression port
        = wholeText(R"(^([0-9]{1,4}|[1-5][0-9]{4}|6[0-4][0-9]{3}|65[0-4][0-9]{2}|655[0-2][0-9]|6553[0-5])$)");
    static const QList<FieldCheck> checks {
        checkEnabled,
        [](const QVariantMap &setting) { return checkPattern(setting, QStringLiteral("server"), server); },
        [](const QVariantMap &setting) { return checkPattern(setting, QStringLiteral("port"), port); },
    };
    return checks;
}

} // namespace

bool ProxyManager::validateProxyField(QString *error, const QVariantMap &setting, bool firstCheckOnly)
{
    error->clear();
    const QList<FieldCheck> &checks = fieldChecks();
    const qsizetype count = firstCheckOnly ? 1 : checks.size();
    for (qsizetype i = 0; i < count; ++i) {
        const CheckResult result = checks.at(i)(setting);
        if (!result.carryOn) {
            *error = result.message;
            break;
        }
    }
    return error->isEmpty();
}

} // namespace vek::core
