#pragma once

#include "common/base/exception.h"
#include "common/rest/configdb.h"
#include "jsontext.h"

#include <QString>

#include <gtest/gtest.h>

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

// A value the path's validator refuses, with its answer; no answer: the path has no validator. An answer
// that begins with a status code is thrown.
struct Refusal
{
    const char *path;
    const char *value;
    const char *answer;
};

// Each value would pass at least one other common path, so a validator on the wrong path shows.
inline const std::vector<Refusal> &commonRefusals()
{
    static const std::vector<Refusal> rows {
        { "/admin/welcome_wizard", R"({"samesite": "Lax"})", "INVALID_PARAMETERS" },
        { "/admin/firststartpage", R"({"finished": false})", "INVALID_PARAMETERS: version" },
        { "/admin/config/auditlog", R"({"cleanuprange": -1})", "Value cannot be negative: cleanuprange" },
        { "/admin/config/user", R"({"lockout_timeout": 5, "lockout_attempts": 3, "finished": true})", "finished" },
        { "/admin/config/certs", R"({"finished": true})", "Missing key: certs" },
        // Refused only because the certificate manager knows no "web".
        { "/admin/config/ssl", R"({"finished": true, "enabled": true, "cert": "web"})", "INVALID_PARAMETERS" },
        { "/admin/config/sessioncookie", R"({"finished": true})", "INVALID_PARAMETERS" },
    };
    return rows;
}

// Each value is refused with its answer and leaves the stored text as it was.
template <class Table>
void expectRefusals(rest::ConfigDb *store, const Table &table, qint16 instance, const std::vector<Refusal> &rows)
{
    for (const Refusal &row : rows) {
        SCOPED_TRACE(row.path);
        const QString before = storedSetting(table, instance, row.path);
        QString error = "untouched";
        try {
            EXPECT_FALSE(store->setConfiguration(row.path, json(row.value), QString(), &error));
        } catch (const RestException &e) {
            error = QString::number(e.statusCode()) + " " + e.replyMessage();
        }
        EXPECT_EQ(error, row.answer ? row.answer : "untouched");
        EXPECT_EQ(storedSetting(table, instance, row.path), before);
    }
}

} // namespace vek::test
