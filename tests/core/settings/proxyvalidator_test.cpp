/*
 * Runs ProxyValidator over a table of settings and checks both its answer, which is empty for an
 * accepted setting, and the debug record that a refusal leaves. The fields are checked in the
 * order enabled, server, port, and the first failure ends the check, so a refusal gives one error
 * and one record. A second test calls the underlying ProxyManager::validateProxyField directly to
 * cover its early stop.
 */
#include "core/settings/proxymanager.h"
#include "core/settings/proxyvalidator.h"

#include "common/log/log.h"
#include "fakes/recordingoutput.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

using vek::test::RecordingOutput;

QVariantMap json(const char *text)
{
    return QJsonDocument::fromJson(text).toVariant().toMap();
}

struct Row
{
    const char *name;
    const char *setting;
    QString error;
    // In these rows 4768 goes with a missing field, 4769 with an empty one and 4770 with a value
    // that is not allowed. A missing enabled field has its own id, 4771, and names no field.
    quint64 logId; // 0: nothing logged
    QString field;
};

// The port rows mark the edges of the range: 0 and 65535 pass, -1 and 65536 do not. Text is taken
// as a number, so "0000" passes as 0, but empty text is refused.
const Row rows[] = {
    { "disabled alone", R"({"enabled": false})", "", 0, "" },
    { "empty setting", R"({})", "Missing enabled field", 4771, "" },
    { "enabled alone", R"({"enabled": true})", "Missing server field", 4768, "server" },
    { "no port", R"({"enabled": true, "server": "proxy"})", "Missing port field", 4768, "port" },
    { "empty server", R"({"enabled": true, "server": "", "port": 8080})", "Invalid server field", 4769, "server" },
    { "server with blank", R"({"enabled": true, "server": "a b", "port": 8080})", "Invalid server field", 4770,
        "server" },
    { "server with line break", R"({"enabled": true, "server": "proxy\n", "port": 8080})", "Invalid server field", 4770,
        "server" },
    { "port 65535", R"({"enabled": true, "server": "proxy", "port": 65535})", "", 0, "" },
    { "port as text", R"({"enabled": true, "server": "proxy", "port": "3128"})", "", 0, "" },
    { "port 0", R"({"enabled": true, "server": "proxy", "port": 0})", "", 0, "" },
    { "port 0000", R"({"enabled": true, "server": "proxy", "port": "0000"})", "", 0, "" },
    { "port 65536", R"({"enabled": true, "server": "proxy", "port": 65536})", "Invalid port field", 4770, "port" },
    { "port -1", R"({"enabled": true, "server": "proxy", "port": -1})", "Invalid port field", 4770, "port" },
    { "empty port", R"({"enabled": true, "server": "proxy", "port": ""})", "Invalid port field", 4769, "port" },
};

TEST(ProxyValidatorTest, Table)
{
    RecordingOutput *recorder = RecordingOutput::install(Log::Dump);
    vek::rest::ProxyValidator validator;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        recorder->clear();
        EXPECT_EQ(validator.validate(json(row.setting)), row.error);
        // Waits until the log has caught up; without it a count of 0 could just mean that a record
        // was still on its way.
        ASSERT_TRUE(recorder->settle());
        if (row.logId == 0) {
            EXPECT_EQ(recorder->count(), 0);
            continue;
        }
        ASSERT_EQ(recorder->count(), 1);
        const auto record = recorder->records().first();
        EXPECT_EQ(record->msgid, row.logId);
        EXPECT_EQ(record->level, Log::Debug);
        EXPECT_EQ(record->category, "core.workflow");
        EXPECT_EQ(RecordingOutput::field(*record, "field"), row.field.isEmpty() ? QString() : row.field);
    }
    // The logger is shared by the whole process, so the recorder would otherwise go on receiving
    // records from later tests.
    Log::Logger::instance()->removeAllOutputs();
}

TEST(ProxyValidatorTest, FirstCheckOnlyStopsAfterEnabled)
{
    // The old text shows that a successful check clears the error.
    QString error = "stale";
    EXPECT_TRUE(vek::core::ProxyManager::validateProxyField(&error, json(R"({"enabled": true})"), true));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_FALSE(vek::core::ProxyManager::validateProxyField(&error, json(R"({"enabled": true})"), false));
    EXPECT_EQ(error, "Missing server field");
}

} // namespace
