/*
 * Pins down how a connection record is built from a variant map and what makes such a map
 * unusable. A valid JSON text is the common base; the table rows alter it key by key, run it
 * through the reader and compare either the error text or the resulting record. A further test
 * sends a filled record through its map form, JSON and back, and the last one checks which
 * exception the reader and the validator throw. The refused rows depend on the default record
 * tested first, because a failed read must leave exactly that record behind.
 */
#include "core/postgres/postgresexception.h"
#include "core/postgres/postgresinfo.h"
#include "core/postgres/postgresinforeader.h"
#include "core/postgres/postgresinfovalidator.h"

#include "common/base/commonfunctions.h"
#include "common/base/exception.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

using namespace vek::core;

namespace {

// Holds just the required keys. The flags, the database name and the private account are left out
// on purpose, so the rows can show what the reader makes of their absence.
const char *const ValidJson = R"({"host":"db.example","port":5432,"user":"postgres","password":"pw","type":"local"})";

// A valid source with some members replaced (a null QVariant removes the key).
QVariantMap validWith(const QVariantMap &changes)
{
    // An invalid QVariant drops the key, while an empty string is valid and stays: {"user", ""}
    // tests an empty value, {"user", QVariant()} a missing one. A JSON null can't be expressed
    // this way, which is why the "port null" row spells out its own JSON.
    QVariantMap map = vek::jsonToVariantMap(QString::fromUtf8(ValidJson));
    for (auto it = changes.cbegin(); it != changes.cend(); ++it) {
        if (it.value().isValid())
            map.insert(it.key(), it.value());
        else
            map.remove(it.key());
    }
    return map;
}

} // namespace

TEST(PostgresInfo, DefaultsAndMapForm)
{
    const PostgresInfo info;
    const QVariantMap map = info.toMap();
    // keys() of a QVariantMap comes back in ascending order, so a new field has to be inserted
    // here at its alphabetical place.
    EXPECT_EQ(map.keys(),
        (QStringList { "core_version", "db_connection", "dbname", "deployment_id", "host", "instance_name",
            "is_need_db_upgrade", "password", "pin_code", "port", "private_password", "private_username",
            "retain_private_user", "type", "upgrade_v2_status", "user" }));
    EXPECT_EQ(map.value("port"), QVariant(-1));
    EXPECT_EQ(map.value("type"), QVariant(QStringLiteral("local")));
    // True in a fresh record, though the reader turns a missing flag into false; the two defaults
    // differ and both are tested.
    EXPECT_EQ(map.value("upgrade_v2_status"), QVariant(true));
    EXPECT_EQ(map.value("is_need_db_upgrade"), QVariant(false));
    EXPECT_EQ(map.value("retain_private_user"), QVariant(false));
    EXPECT_EQ(map.value("db_connection"), QVariant(0));
    for (const char *key : { "host", "user", "password", "dbname", "instance_name", "private_password", "pin_code",
             "deployment_id", "core_version", "private_username" }) {
        EXPECT_EQ(map.value(key), QVariant(QString())) << key;
    }
    EXPECT_EQ(RequiredSchemaVersions.size(), 16);
    EXPECT_EQ(RequiredSchemaVersions.firstKey(), QStringLiteral("auditlog"));
    // The service test against a real server seeds config at 68 as up to date and at 67 as due for
    // an upgrade, so a change of this number has to be carried over there.
    EXPECT_EQ(RequiredSchemaVersions.value("config"), 68);
}

struct ReaderCase
{
    // Also becomes part of the test's name, so it must stay unique once everything but letters and
    // digits is replaced.
    const char *name;
    QVariantMap source;
    const char *error; // nullptr: the read succeeds
    // May be empty when success alone is the point; it is not run for a row that expects an error.
    std::function<void(const PostgresInfo &)> check;
};

// Found by GoogleTest through argument-dependent lookup; without it a failing row would be printed
// as a dump of the struct's bytes.
void PrintTo(const ReaderCase &row, std::ostream *os)
{
    *os << row.name;
}

class PostgresInfoReaderTest : public ::testing::TestWithParam<ReaderCase>
{
};

TEST_P(PostgresInfoReaderTest, ReadsOrRefuses)
{
    const ReaderCase &row = GetParam();
    PostgresInfoReader reader(row.source);
    QString error;
    const bool ok = reader.read(&error);
    if (row.error) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, QString::fromUtf8(row.error));
        // A refused source must not leave a half-filled record: whatever was valid in it, info()
        // still equals a default one.
        EXPECT_EQ(reader.info().toMap(), PostgresInfo().toMap());
        return;
    }
    // Fatal, so that the row's check doesn't go on to examine a record that was never read.
    ASSERT_TRUE(ok) << error.toStdString();
    EXPECT_TRUE(error.isEmpty());
    // Calling an empty std::function throws, and several rows pass nullptr here.
    if (row.check)
        row.check(reader.info());
}

// The rows fix the order of the checks as well: with host and user both missing, host is the one
// reported. Types are matched by case, so "LOCAL" is refused where "local", "remote", "1" and "2"
// pass. A port must be present but its value is not judged: "5433" becomes 5433, while "abc" and 0
// both give 0.
INSTANTIATE_TEST_SUITE_P(Rules, PostgresInfoReaderTest,
    ::testing::Values(ReaderCase { "minimal", validWith({}), nullptr,
                          [](const PostgresInfo &i) {
                              EXPECT_EQ(i.host, QStringLiteral("db.example"));
                              EXPECT_EQ(i.port, 5432);
                              EXPECT_EQ(i.user, QStringLiteral("postgres"));
                              EXPECT_EQ(i.password, QStringLiteral("pw"));
                              EXPECT_EQ(i.type, QStringLiteral("local"));
                              EXPECT_FALSE(i.upgrade_v2_status); // missing flag reads as false
                              EXPECT_FALSE(i.is_need_db_upgrade);
                              EXPECT_TRUE(i.dbname.isEmpty());
                          } },
        ReaderCase { "empty", QVariantMap(), "config file is invalid, host is empty", nullptr },
        ReaderCase { "no host or user", validWith({ { "host", QVariant() }, { "user", QVariant() } }),
            "config file is invalid, host is empty", nullptr },
        ReaderCase { "no password", validWith({ { "password", QVariant() } }),
            "config file is invalid, password is empty", nullptr },
        ReaderCase { "port null",
            vek::jsonToVariantMap(R"({"host":"h","port":null,"user":"u","password":"p","type":"2"})"),
            "config file is invalid, port is empty", nullptr },
        ReaderCase {
            "no type", validWith({ { "type", QVariant() } }), "config file is invalid, type is empty", nullptr },
        ReaderCase { "type in capitals", validWith({ { "type", "LOCAL" } }), "config file is invalid, type is invalid",
            nullptr },
        ReaderCase { "type 1", validWith({ { "type", "1" } }), nullptr,
            [](const PostgresInfo &i) { EXPECT_EQ(i.type, QStringLiteral("1")); } },
        ReaderCase { "type 2", validWith({ { "type", "2" } }), nullptr, nullptr },
        ReaderCase { "type remote", validWith({ { "type", "remote" } }), nullptr, nullptr },
        ReaderCase { "empty user", validWith({ { "user", "" } }), "config file is invalid, user is empty", nullptr },
        ReaderCase { "port as text", validWith({ { "port", "5433" } }), nullptr,
            [](const PostgresInfo &i) { EXPECT_EQ(i.port, 5433); } },
        ReaderCase {
            "port 0", validWith({ { "port", 0 } }), nullptr, [](const PostgresInfo &i) { EXPECT_EQ(i.port, 0); } },
        ReaderCase { "port not a number", validWith({ { "port", "abc" } }), nullptr,
            [](const PostgresInfo &i) { EXPECT_EQ(i.port, 0); } },
        ReaderCase { "user as number", validWith({ { "user", 7 } }), nullptr,
            [](const PostgresInfo &i) { EXPECT_EQ(i.user, QStringLiteral("7")); } },
        ReaderCase { "private user without password",
            validWith({ { "private_username", "svc" }, { "private_password", "" } }), nullptr,
            [](const PostgresInfo &i) {
                // A private user whose password is empty is dropped without an error: "svc" goes
                // in and an empty name comes out. The reverse does not hold, as the next row keeps
                // a password that has no user.
                EXPECT_TRUE(i.private_username.isEmpty());
                EXPECT_TRUE(i.private_password.isEmpty());
            } },
        ReaderCase { "private password without user", validWith({ { "private_password", "pp" } }), nullptr,
            [](const PostgresInfo &i) {
                EXPECT_EQ(i.private_password, QStringLiteral("pp"));
                EXPECT_TRUE(i.private_username.isEmpty());
            } },
        ReaderCase { "private user pair", validWith({ { "private_username", "svc" }, { "private_password", "pp" } }),
            nullptr,
            [](const PostgresInfo &i) {
                EXPECT_EQ(i.private_username, QStringLiteral("svc"));
                EXPECT_EQ(i.private_password, QStringLiteral("pp"));
            } },
        ReaderCase { "flags of other kinds",
            validWith(
                { { "is_need_db_upgrade", "true" }, { "upgrade_v2_status", true }, { "retain_private_user", 2 } }),
            nullptr,
            [](const PostgresInfo &i) {
                // Flags go by truth value, not by type: the text "true", a real bool and the
                // number 2 all read as true.
                EXPECT_TRUE(i.is_need_db_upgrade);
                EXPECT_TRUE(i.upgrade_v2_status);
                EXPECT_TRUE(i.retain_private_user);
            } },
        ReaderCase { "connection count is not read", validWith({ { "db_connection", 50 } }), nullptr,
            [](const PostgresInfo &i) { EXPECT_EQ(i.db_connection, 0); } }),
    [](const ::testing::TestParamInfo<ReaderCase> &info) {
        // GoogleTest accepts only letters, digits and underscores in these names and stops on
        // duplicates, so "private user pair" becomes "private_user_pair", and two names differing
        // only in punctuation would clash.
        std::string name = info.param.name;
        for (char &c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

TEST(PostgresInfoReader, FullRecordSurvivesTheMapForm)
{
    // Every field gets a value other than its default, so one that the reader leaves at its
    // default shows up in the comparison.
    PostgresInfo info;
    info.host = QStringLiteral("10.0.0.5");
    info.port = 6543;
    info.user = QStringLiteral("admin");
    // The quote has to be escaped in the JSON and restored from it.
    info.password = QStringLiteral("p\"w");
    info.type = QStringLiteral("remote");
    info.dbname = QStringLiteral("sentavia_core_abc123");
    info.db_connection = 40;
    info.is_need_db_upgrade = true;
    info.upgrade_v2_status = false;
    info.instance_name = QStringLiteral("abc123");
    info.private_password = QStringLiteral("0123abcd");
    info.pin_code = QStringLiteral("9999");
    info.deployment_id = QStringLiteral("abc123");
    info.core_version = QStringLiteral("5.2.1");
    // Survives only because private_password is set too; the reader clears a private user without
    // one.
    info.private_username = QStringLiteral("svc user");
    info.retain_private_user = true;

    PostgresInfoReader reader(vek::jsonToVariantMap(vek::variantMapToJson(info.toMap())));
    // The error text is optional: a caller that needs just the result passes nullptr.
    ASSERT_TRUE(reader.read(nullptr));
    PostgresInfo expected = info;
    // The 40 is written to the map but not taken back, so the record returns with 0.
    expected.db_connection = 0;
    EXPECT_EQ(reader.info().toMap(), expected.toMap());
}

TEST(PostgresInfoReader, ValidateThrowsPostgresExceptionAndValidatorVekException)
{
    const QVariantMap source = validWith({ { "type", "3" } });
    try {
        PostgresInfoReader(source).validate();
        FAIL() << "no exception";
    } catch (const PostgresException &e) {
        EXPECT_EQ(e.code(), 0);
        // The reader's text carries the prefix "config file is invalid, "; the validator used
        // directly below reports the bare "type is invalid".
        EXPECT_EQ(e.message(), QStringLiteral("config file is invalid, type is invalid"));
        EXPECT_STREQ(e.what(), "config file is invalid, type is invalid");
    }

    // Only the keys it is given are checked.
    const QMap<QString, QString> keys { { "host", "host" }, { "type", "type" } };
    try {
        PostgresInfoValidator(QVariantMap { { "host", "h" }, { "type", "x" } }, keys).validate();
        FAIL() << "no exception";
    } catch (const vek::Exception &e) {
        EXPECT_EQ(e.message(), QStringLiteral("type is invalid"));
        EXPECT_EQ(e.code(), 0);
    }
    // User, password and port are missing here and it still passes, since the key map names only
    // host and type.
    EXPECT_NO_THROW(PostgresInfoValidator(QVariantMap { { "host", "h" }, { "type", "2" } }, keys).validate());
}
