/*
 * Runs CoreStatusManager::validateEnginePreferences over a table of schema and defaults texts, and
 * checks both its boolean result and what it logs. Each row installs a RecordingOutput first and
 * reads its records only once settle() has succeeded. A row expects either no warning at all or
 * exactly one in category core.config. The message id tells the cause: 4613 for the schema text,
 * 4614 for the defaults text, 4615 for two texts that parse but do not make a valid page.
 */
#include "common/log/loglevel.h"
#include "core/engine/corestatusmanager.h"
#include "fakes/recordingoutput.h"

#include <gtest/gtest.h>

namespace {

using vek::core::CoreStatusManager;
using vek::test::RecordingOutput;

const char *const BoolField = R"([{"id": "on", "type": "bool", "display_name": "On"}])";

TEST(EnginePreferenceValidation, ResultAndWarningThroughTheSchemaEngine)
{
    const struct
    {
        const char *name;
        const char *schema;
        const char *defaults;
        bool valid;
        quint64 msgid; // 0: nothing logged
        const char *message;
        // Only the start of the record's fields text. The row with a default for no field stops at
        // "error=", which leaves the wording of that error open.
        const char *fields;
    } rows[] = {
        { "valid page", BoolField, R"({"on": true})", true, 0, "", "" },
        { "empty schema", "", R"({"on": true})", false, 4613, "Engine preferences schema is invalid JSON",
            "engine_name=Varnet DLP" },
        { "unparsable schema", "[{", R"({"on": true})", false, 4613, "Engine preferences schema is invalid JSON",
            "engine_name=Varnet DLP" },
        { "empty defaults", BoolField, "", false, 4614, "Engine preference default is invalid JSON",
            "engine_name=Varnet DLP" },
        { "unparsable defaults", BoolField, "{\"on\":", false, 4614, "Engine preference default is invalid JSON",
            "engine_name=Varnet DLP" },
        { "object for a schema, no defaults", R"({"id": "on"})", "{}", true, 0, "", "" },
        { "object for a schema, a default for no field", R"({"id": "on"})", R"({"on": true})", false, 4615,
            "Invalid engine preferences found", "engine_name=Varnet DLP|error=" },
        { "field without an id", R"([{"type": "bool", "display_name": "On"}])", "{}", false, 4615,
            "Invalid engine preferences found", "engine_name=Varnet DLP|error=Missing key in object; key='id'" },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        RecordingOutput *log = RecordingOutput::install();
        EXPECT_EQ(
            CoreStatusManager::validateEnginePreferences(row.schema, row.defaults, "dlp", "Varnet DLP"), row.valid);
        ASSERT_TRUE(log->settle());
        // Records below Log::Warning are left out, so a valid page may still log at lower levels.
        const QList<Log::log_info_ptr> warnings = [&] {
            QList<Log::log_info_ptr> found;
            for (const Log::log_info_ptr &record : log->records()) {
                if (record->level >= Log::Warning)
                    found.append(record);
            }
            return found;
        }();
        if (row.msgid == 0) {
            EXPECT_TRUE(warnings.isEmpty());
            continue;
        }
        // Must be an ASSERT: the lines below index warnings[0], which does not exist in an empty
        // list.
        ASSERT_EQ(warnings.size(), 1);
        EXPECT_EQ(warnings[0]->msgid, row.msgid);
        EXPECT_EQ(warnings[0]->level, Log::Warning);
        EXPECT_EQ(warnings[0]->category, "core.config");
        EXPECT_EQ(warnings[0]->message, row.message);
        EXPECT_TRUE(RecordingOutput::fieldsText(*warnings[0]).startsWith(row.fields))
            << RecordingOutput::fieldsText(*warnings[0]).toStdString();
    }
}

} // namespace
