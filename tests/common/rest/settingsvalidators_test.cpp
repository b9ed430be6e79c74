/*
 * Checks the validators of the retention, mail, scan, cloud, statistics, password, webhook and
 * skip list settings against tables of maps and expected error texts, an empty text meaning
 * accepted. Validators that share a rule run through the same table in a loop over base class
 * pointers, so a change to one of them alone shows up as a failing row. Many rows sit on both
 * sides of a limit or use numbers that would pass if they were cut to 32 bits or if their product
 * wrapped around. Larger settings start from a valid map, and a row changes one part of it.
 */
#include "common/base/dbprivate.h"
#include "common/rest/scanvalidators.h"
#include "common/rest/skiplistvalidator.h"
#include "common/rest/storagevalidators.h"
#include "common/rest/webhookvalidator.h"
#include "validatortable.h"

#include <limits>

namespace {

using vek::test::checkRows;

// The limits come from the database code and are not repeated as numbers, so the last accepted and
// the first refused row move along when that code changes.
constexpr qlonglong MaxHours = vek::sql::DbPrivate::MaxRetentionHours;
constexpr qlonglong MaxMinutes = vek::sql::DbPrivate::MaxRetentionMinutes;

TEST(SettingsValidatorsTest, NonNegativeInteger)
{
    vek::rest::ScanHistoryValidator history;
    vek::rest::QuarantineCleanupValidator quarantine;
    vek::rest::AuditLogValidator audit;
    // The list type is spelled out because the three addresses have different pointer types, from
    // which a plain braced list could not deduce one.
    for (vek::rest::ConfigDb::Validator *validator :
        std::initializer_list<vek::rest::ConfigDb::Validator *> { &history, &quarantine, &audit }) {
        // Values are converted before they are judged: the text "12" and the boolean true pass as
        // 12 and 1. A word fails the conversion, and a negative number gets a text of its own.
        checkRows(*validator,
            {
                { "zero", { { "cleanuprange", 0 } }, "" },
                { "negative", { { "cleanuprange", -1 } }, "Value cannot be negative: cleanuprange" },
                { "text 12", { { "cleanuprange", "12" } }, "" },
                { "text abc", { { "cleanuprange", "abc" } }, "Invalid value: cleanuprange" },
                { "boolean", { { "cleanuprange", true } }, "" },
                // Read whole: QVariant::toInt would report success and keep the low bits.
                { "beyond int", { { "cleanuprange", qlonglong(1) << 40 } }, "" },
                { "absent", { { "maxage", 3 } }, "Missing key: cleanuprange" },
            });
    }
    // Each retention is range × 3600000 ms: the range is read whole and must keep that in 64 bits.
    const QString invalidRange = "Invalid value: cleanuprange";
    // The large values are picked for how they would wrap. 5124095576031 × 3600000 exceeds 2^64 by
    // 2048384, so a wrapped product would look like a retention of about 34 minutes. (2^57 + 1) ×
    // 3600000 would wrap to exactly one hour. Testing the product for a negative sign would
    // therefore miss both; the range itself has to be compared with the limit.
    for (vek::rest::ConfigDb::Validator *validator :
        std::initializer_list<vek::rest::ConfigDb::Validator *> { &history, &quarantine, &audit }) {
        // 2^31 hours are about 7.7e15 ms and fit in 64 bits, 2^42 hours are about 1.6e19 ms and do
        // not. The low 32 bits of -(2^40) are 0, so the last row would pass if the number were cut
        // to an int.
        checkRows(*validator,
            {
                { "2^31", { { "cleanuprange", qlonglong(1) << 31 } }, "" },
                { "largest range", { { "cleanuprange", MaxHours } }, "" },
                { "one hour more", { { "cleanuprange", MaxHours + 1 } }, invalidRange },
                { "2^42", { { "cleanuprange", qlonglong(1) << 42 } }, invalidRange },
                // Its low 32 bits are 199591903.
                { "5124095576031", { { "cleanuprange", qlonglong(5124095576031) } }, invalidRange },
                { "text 5124095576031", { { "cleanuprange", "5124095576031" } }, invalidRange },
                // Its low 32 bits are 1.
                { "2^57 + 1", { { "cleanuprange", (qlonglong(1) << 57) + 1 } }, invalidRange },
                { "INT64_MAX", { { "cleanuprange", std::numeric_limits<qlonglong>::max() } }, invalidRange },
                { "negative beyond int", { { "cleanuprange", -(qlonglong(1) << 40) } },
                    "Value cannot be negative: cleanuprange" },
            });
    }
    // Their retention is maxage × 60000 ms.
    const QString invalidAge = "Invalid value: maxage";
    // These two use the key maxage, counted in minutes, with the same rules. The limit is higher
    // than that for hours because a minute is 60 times shorter.
    vek::rest::SanitizeValidator sanitize;
    vek::rest::DLPValidator dlp;
    for (vek::rest::ConfigDb::Validator *validator :
        std::initializer_list<vek::rest::ConfigDb::Validator *> { &sanitize, &dlp }) {
        // Keys other than maxage are passed over when it is present, and cleanuprange does not
        // stand in for it.
        checkRows(*validator,
            {
                { "valid", { { "maxage", 7 }, { "other", "x" } }, "" },
                { "negative", { { "maxage", -7 } }, "Value cannot be negative: maxage" },
                { "absent", { { "cleanuprange", 7 } }, "Missing key: maxage" },
                { "2^31", { { "maxage", qlonglong(1) << 31 } }, "" },
                { "largest range", { { "maxage", MaxMinutes } }, "" },
                { "one minute more", { { "maxage", MaxMinutes + 1 } }, invalidAge },
                { "2^57 + 1", { { "maxage", (qlonglong(1) << 57) + 1 } }, invalidAge },
                { "INT64_MAX", { { "maxage", std::numeric_limits<qlonglong>::max() } }, invalidAge },
            });
    }
    // Only port decides here: a map without server still gets the error about the port.
    vek::rest::EmailServerValidator email;
    checkRows(email,
        {
            { "port", { { "server", "mail" }, { "port", 25 } }, "" },
            { "server only", { { "server", "mail" } }, "Missing key: port" },
            { "port a map", { { "port", QVariantMap() } }, "Invalid value: port" },
        });
}

TEST(SettingsValidatorsTest, Warehouse)
{
    // Takes the same hour limit as the validators above but is stricter about type. The boolean
    // true would convert to 1 and pass there; here it is refused, as is the text "FALSE".
    vek::rest::WarehouseValidator validator;
    checkRows(validator,
        {
            { "number 1", { { "cleanuprange", 1 } }, "" },
            { "boolean true", { { "cleanuprange", true } }, "Invalid value: cleanuprange" },
            { "text FALSE", { { "cleanuprange", "FALSE" } }, "Invalid value: cleanuprange" },
            { "negative", { { "cleanuprange", -2 } }, "Value cannot be negative: cleanuprange" },
            { "absent", {}, "Missing key: cleanuprange" },
            { "2^31", { { "cleanuprange", qlonglong(1) << 31 } }, "" },
            { "largest range", { { "cleanuprange", MaxHours } }, "" },
            { "one hour more", { { "cleanuprange", MaxHours + 1 } }, "Invalid value: cleanuprange" },
            { "2^57 + 1", { { "cleanuprange", (qlonglong(1) << 57) + 1 } }, "Invalid value: cleanuprange" },
            { "INT64_MAX", { { "cleanuprange", std::numeric_limits<qlonglong>::max() } },
                "Invalid value: cleanuprange" },
        });
}

TEST(SettingsValidatorsTest, Scan)
{
    // Both ends of the range 4 to 40000 are accepted. A text of digits is converted first, and a
    // word gets the same answer as a number out of range.
    vek::rest::ScanValidator validator;
    const QString invalid = "Invalid value: max_queue_per_agent";
    checkRows(validator,
        {
            { "4", { { "max_queue_per_agent", 4 } }, "" },
            { "40000", { { "max_queue_per_agent", 40000 } }, "" },
            { "3", { { "max_queue_per_agent", 3 } }, invalid },
            { "40001", { { "max_queue_per_agent", 40001 } }, invalid },
            { "text 100", { { "max_queue_per_agent", "100" } }, "" },
            { "word", { { "max_queue_per_agent", "many" } }, invalid },
            { "absent", {}, "Missing key: max_queue_per_agent" },
        });
}

TEST(SettingsValidatorsTest, SyncFileScan)
{
    // The number of keys is tested before their names. An empty map and a map of two keys fail on
    // the count, while a single key of the wrong name gets as far as "Missing required key". The
    // timeout runs from 1 to 30, both included.
    vek::rest::SyncFileScanValidator validator;
    checkRows(validator,
        {
            { "30", { { "timeout", 30 } }, "" },
            { "1", { { "timeout", 1 } }, "" },
            { "0", { { "timeout", 0 } }, "Invalid value: timeout" },
            { "31", { { "timeout", 31 } }, "Invalid value: timeout" },
            { "a map", { { "timeout", QVariantMap() } }, "Invalid value: timeout" },
            { "second key", { { "timeout", 5 }, { "other", 1 } }, "Invalid number of keys" },
            { "empty", {}, "Invalid number of keys" },
            { "other key", { { "time", 5 } }, "Missing required key" },
        });
}

TEST(SettingsValidatorsTest, Cloud)
{
    // Three keys are expected. A fourth gives the bare answer "invalid"; with three, the answer is
    // the name of the key that is absent or has the wrong type.
    vek::rest::CloudValidator validator;
    const QVariantMap valid { { "cloud_quarantine_files", true }, { "cloud_quarantine_send_freq", 60 },
        { "cloud_query_freq", 30 } };
    QVariantMap fourth = valid;
    fourth.insert("extra", 1);
    QVariantMap queryMap = valid;
    queryMap.insert("cloud_query_freq", QVariantMap());
    QVariantMap misspelt = valid;
    // Removing one key and adding another keeps the count at three, so this map passes the count
    // and fails on the name that was expected.
    misspelt.remove("cloud_quarantine_send_freq");
    misspelt.insert("cloud_quarantine_sendfreq", 60);
    QVariantMap textFrequency = valid;
    // The text "abc" passes because only the type is looked at, and a text is a type that may hold
    // a number. The map in queryMap may not.
    textFrequency.insert("cloud_query_freq", "abc");
    QVariantMap filesList = valid;
    filesList.insert("cloud_quarantine_files", QVariantList());
    checkRows(validator,
        {
            { "valid", valid, "" },
            { "fourth key", fourth, "invalid" },
            { "query a map", queryMap, "cloud_query_freq" },
            { "misspelt key", misspelt, "cloud_quarantine_send_freq" },
            { "text abc passes", textFrequency, "" },
            { "files a list", filesList, "cloud_quarantine_files" },
        });
}

TEST(SettingsValidatorsTest, DiagnosticsAndStatistics)
{
    // An absent key and one of the wrong type are answered alike, without naming the key.
    vek::rest::DiagnosticsDataValidator diagnostics;
    checkRows(diagnostics,
        {
            { "reporting", { { "reporting", false } }, "" },
            { "absent", {}, "INVALID_PARAMETERS" },
            { "a map", { { "reporting", QVariantMap() } }, "INVALID_PARAMETERS" },
        });

    // The switches form a map of their own under report_info_enable, so a fault in one of them
    // needs a changed copy of this inner map and not just a changed top-level key.
    const QVariantMap parts { { "files_scanned_info", true }, { "cdr_info", true }, { "dlp_info", false },
        { "vul_info", true }, { "node_info", true } };
    const QVariantMap valid { { "reporting", true }, { "time", "3:00" }, { "report_info_enable", parts } };
    // Changes one top-level key of the valid map; an empty QVariant as the value makes the key
    // count as missing.
    const auto statistic
        = [&](const QString &key, const QVariant &value) { return vek::test::withValue(valid, key, value); };
    QVariantMap nodeMap = parts;
    nodeMap.insert("node_info", QVariantMap());
    QVariantMap noCdr = parts;
    noCdr.remove("cdr_info");
    vek::rest::StatisticDataValidator validator;
    // The texts depend on the level. At the top a time or reporting of the wrong type counts as
    // missing, while "25:00" is a text and so an invalid value. Inside the inner map an absent
    // switch such as cdr_info is reported as invalid, not as missing. A further top-level key is
    // ignored.
    checkRows(validator,
        {
            { "valid", statistic("extra", 1), "" },
            { "25:00", statistic("time", "25:00"), "Invalid value: time" },
            { "time a map", statistic("time", QVariantMap()), "Missing key: time" },
            { "reporting a map", statistic("reporting", QVariantMap()), "Missing key: reporting" },
            { "no parts", statistic("report_info_enable", {}), "Missing key: report_info_enable" },
            { "parts a number", statistic("report_info_enable", 5), "Invalid value: report_info_enable" },
            { "node_info a map", statistic("report_info_enable", nodeMap), "Invalid value: node_info" },
            { "no cdr_info", statistic("report_info_enable", noCdr), "Invalid value: cdr_info" },
        });
}

TEST(SettingsValidatorsTest, Password)
{
    // Every key is optional, so an empty map passes, and unknown keys are ignored. QVariantMap
    // runs in key order, so with two bad values minimum_password_length is reported before
    // password_history_range, whatever the order in the braces.
    vek::rest::PasswordValidator validator;
    checkRows(validator,
        {
            { "empty", {}, "" },
            { "valid",
                { { "password_history_range", 5 }, { "minimum_password_length", "8" }, { "password_complexity", true },
                    { "other", QVariantMap() } },
                "" },
            { "first failure in key order",
                { { "password_history_range", QVariantMap() }, { "minimum_password_length", QVariantList() } },
                "Invalid value: minimum_password_length" },
            { "complexity a map", { { "password_complexity", QVariantMap() } }, "Invalid value: password_complexity" },
        });
}

TEST(SettingsValidatorsTest, Webhook)
{
    // The delayduration of 50 is the lowest accepted one: the check tested further below refuses
    // 49.
    const QVariantMap valid { { "maxretrytime", 3 }, { "delayduration", 50 }, { "delayprogression", 0 },
        { "transfertimeout", 1800000 } };
    const auto with
        = [&](const QString &key, const QVariant &value) { return vek::test::withValue(valid, key, value); };
    // Absent keys are gathered into one answer, in key order and with the plural "Missing keys",
    // instead of stopping at the first.
    QVariantMap twoMissing = valid;
    twoMissing.remove("maxretrytime");
    twoMissing.remove("transfertimeout");
    vek::rest::WebhookValidator validator;
    // Numbers may arrive as doubles: 3.0 is taken as 3, while 3.5 and the text "3" are refused.
    // NaN and ±1e300 have no 64-bit integer value, and converting them would be undefined
    // behaviour, so they must be refused before the conversion. The key "aaa" sorts before the
    // valid ones and is still reported, since no check exists for it.
    checkRows(validator,
        {
            { "valid", valid, "" },
            { "two missing", twoMissing, "Missing keys: maxretrytime, transfertimeout" },
            { "one missing", with("delayduration", {}), "Missing key: delayduration" },
            { "100", with("maxretrytime", 100), "" },
            { "101", with("maxretrytime", 101), "Invalid value: maxretrytime" },
            { "-1", with("maxretrytime", -1), "Invalid value: maxretrytime" },
            { "3.5", with("maxretrytime", 3.5), "Invalid value: maxretrytime" },
            { "3.0", with("maxretrytime", 3.0), "" },
            { "text 3", with("maxretrytime", "3"), "Invalid value: maxretrytime" },
            { "NaN", with("maxretrytime", std::numeric_limits<double>::quiet_NaN()), "Invalid value: maxretrytime" },
            { "huge", with("transfertimeout", 1e300), "Invalid value: transfertimeout" },
            { "minus huge", with("delayprogression", -1e300), "Invalid value: delayprogression" },
            { "extra key", with("aaa", 1), "Missing validator for key: aaa" },
        });
}

TEST(SettingsValidatorsTest, WebhookChecksCompareUnsigned)
{
    // A check answers 0 for a value it accepts and -1 for one it refuses. Read as unsigned, the
    // smallest qint64 is 2^63, so one comparison with an upper limit is enough to refuse negative
    // numbers.
    const auto checks = vek::rest::webhookSettingChecks();
    EXPECT_EQ(checks.keys(), (QStringList { "delayduration", "delayprogression", "maxretrytime", "transfertimeout" }));
    EXPECT_EQ(checks.value("delayduration")(49), -1);
    EXPECT_EQ(checks.value("delayduration")(60000), 0);
    EXPECT_EQ(checks.value("transfertimeout")(std::numeric_limits<qint64>::min()), -1);
}

TEST(SettingsValidatorsTest, Skiplist)
{
    // The two accepted lengths of a hash, 32 and 40 hexadecimal digits. The rows with 31 and 33
    // digits lie just outside the shorter one.
    const QString md5 = "0123456789abcdef0123456789abcdef";
    const QString sha1 = "0123456789abcdef0123456789abcdef01234567";
    // An entry under skip needs both a comment and its engines. Under blacklist the same entry is
    // refused, because there engines is not allowed.
    const QVariantMap skipEntry { { "comment", "c" }, { "engines", QStringList { "av" } } };
    const QVariantMap comment { { "comment", "c" } };
    // Builds a map in which the three required sections are present, so a row can fail only
    // through what is inside them.
    const auto object = [](const QVariantMap &skip, const QVariantMap &black, const QVariantMap &white) {
        return QVariantMap { { "skip", skip }, { "blacklist", black }, { "whitelist", white } };
    };
    QVariantMap fourth = object({}, {}, {});
    fourth.insert("extra", QVariantMap());
    QVariantMap noWhite = object({}, {}, {});
    noWhite.remove("whitelist");
    vek::rest::SkiplistValidator validator(nullptr);
    // A hash may stand in one section only, and the answer names the repeated one. Upper case
    // digits are accepted. The engines may be a QStringList or a QVariantList, but the same engine
    // twice makes the section invalid. For a bad entry the answer names its section, not the hash.
    checkRows(validator,
        {
            { "empty sections", object({}, {}, {}), "" },
            { "33 digits in whitelist",
                object({ { md5, skipEntry } }, { { sha1, comment } }, { { md5.toUpper() + "0", comment } }),
                "Invalid value: whitelist" },
            { "valid hashes", object({ { md5, skipEntry } }, { { sha1, comment } }, {}), "" },
            { "engines as a list",
                object({ { md5, QVariantMap { { "comment", "c" }, { "engines", QVariantList { "av" } } } } }, {}, {}),
                "" },
            { "same hash in skip and white", object({ { md5, skipEntry } }, {}, { { md5, comment } }),
                "Duplicated hash value: " + md5 },
            { "31 digits", object({ { md5.left(31), skipEntry } }, {}, {}), "Invalid value: skip" },
            { "upper case hash", object({}, { { md5.toUpper(), comment } }, {}), "" },
            { "blacklist with engines", object({}, { { md5, skipEntry } }, {}), "Invalid value: blacklist" },
            { "skip without engines", object({ { md5, comment } }, {}, {}), "Invalid value: skip" },
            { "engine twice",
                object(
                    { { md5, QVariantMap { { "comment", "c" }, { "engines", QStringList { "av", "av" } } } } }, {}, {}),
                "Invalid value: skip" },
            { "entry a text", object({}, {}, { { md5, "c" } }), "Invalid value: whitelist" },
            { "section a list",
                QVariantMap {
                    { "skip", QVariantList() }, { "blacklist", QVariantMap() }, { "whitelist", QVariantMap() } },
                "Invalid value: skip" },
            { "fourth key", fourth, "skip" },
            { "no whitelist", noWhite, "Missing key: whitelist" },
        });
}

} // namespace
