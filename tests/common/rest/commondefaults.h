#pragma once

#include <QString>

#include <utility>
#include <vector>

namespace vek::test {

// The texts the common registration stores on an empty database, by path.
inline const std::vector<std::pair<QString, QString>> &commonDefaults()
{
    static const std::vector<std::pair<QString, QString>> texts {
        { "/admin/welcome_wizard", R"({ "finished": false })" },
        { "/admin/firststartpage", R"({ "finished": false, "version": 2 })" },
        { "/admin/config/auditlog", R"({ "cleanuprange": 672 })" },
        { "/admin/config/user", R"({ "lockout_timeout": 5, "lockout_attempts": 3 })" },
        { "/admin/config/certs", R"({ "certs": []})" },
        { "/admin/config/ssl", R"({ "enabled": false, "cert": "" })" },
        { "/admin/config/sessioncookie", R"({ "samesite": "Lax"})" },
    };
    return texts;
}

// "/admin/config/ssl" is kept per server instance, every other path is shared.
template <class Table> QString storedSetting(const Table &table, qint16 instance, const QString &path)
{
    return path == QLatin1String("/admin/config/ssl") ? table.privateValue(instance, path) : table.shared(path);
}

} // namespace vek::test
