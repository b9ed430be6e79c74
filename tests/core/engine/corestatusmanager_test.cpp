/*
 * Exercises the core's status manager from two sides: preference pages and field lists, written
 * through a test-access helper and read through public getters, and an engine table filled with
 * setEngineStatus(). Table tests build one status map, store it, then read it back by id list,
 * versions, type or activity. Engine ids are first reduced to a key, so ids differing only in an
 * inner number meet in one record. Changes to the table are also announced to registered
 * listeners, which a recording listener captures in order.
 */
#include "core/engine/corestatusmanager.h"
#include "corestatusmanagertestaccess.h"

#include <QStringList>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

using vek::core::CoreEngineStatus;
using vek::core::CoreStatusManager;
using vek::core::CoreStatusManagerTestAccess;
using vek::core::EnginePreferencePage;

// Pairs a page's getter with its setter so one loop can run the same checks on each page. The
// getter is a member pointer called on a manager, the setter a plain function that takes the
// manager as an argument.
struct PageRow
{
    const char *name;
    EnginePreferencePage (CoreStatusManager::*get)() const;
    void (*set)(CoreStatusManager &, const EnginePreferencePage &);
};

// The names must stay distinct: they are also written into the pages as content, which is how a
// mixed-up getter or setter is noticed.
const PageRow PageRows[] = {
    { "vulnerability", &CoreStatusManager::vulnerabilityPreferences,
        &CoreStatusManagerTestAccess::setVulnerabilityPage },
    { "ds", &CoreStatusManager::dsPreferences, &CoreStatusManagerTestAccess::setDsPage },
    { "dlp", &CoreStatusManager::dlpPreferences, &CoreStatusManagerTestAccess::setDlpPage },
};

TEST(CoreStatusManager, PagesStartDisabledAndEmptyAndEachGetterReadsItsOwnPage)
{
    CoreStatusManager manager;
    for (const PageRow &row : PageRows) {
        SCOPED_TRACE(row.name);
        const EnginePreferencePage initial = (manager.*row.get)();
        EXPECT_FALSE(initial.enabled);
        EXPECT_TRUE(initial.fields.isEmpty());
        EXPECT_TRUE(initial.defaults.isEmpty());
    }
    // Fills all pages before reading any back. Checking each page right after its own write would
    // miss a later write landing in the same storage.
    for (const PageRow &row : PageRows) {
        SCOPED_TRACE(row.name);
        EnginePreferencePage page;
        page.enabled = true;
        page.fields = { QString::fromLatin1(row.name) };
        page.defaults = { { QStringLiteral("page"), QString::fromLatin1(row.name) } };
        row.set(manager, page);
    }
    for (const PageRow &row : PageRows) {
        SCOPED_TRACE(row.name);
        const EnginePreferencePage page = (manager.*row.get)();
        EXPECT_TRUE(page.enabled);
        EXPECT_EQ(page.fields, QVariantList({ QString::fromLatin1(row.name) }));
        EXPECT_EQ(page.defaults.value("page").toString(), QString::fromLatin1(row.name));
    }
}

// Both lists begin with the same single placeholder entry. Once replaced they hold just what was
// set, and an empty list stays empty instead of bringing the placeholder back.
TEST(CoreStatusManager, FieldListsStartWithTheUnavailableText)
{
    CoreStatusManager manager;
    const QVariantMap expected { { "type", "statictext" },
        { "display_name", "No active Archive Compression engine which supports encryption found" },
        { "id", "unavailabletext_archive" } };
    EXPECT_EQ(vek::core::UnavailableArchiveText(), expected);
    EXPECT_EQ(manager.archivePageFields(), QVariantList({ expected }));
    EXPECT_EQ(manager.compressionPageFields(), QVariantList({ expected }));

    CoreStatusManagerTestAccess::setArchivePageFields(manager, { QStringLiteral("a") });
    CoreStatusManagerTestAccess::setCompressionPageFields(manager, {});
    EXPECT_EQ(manager.archivePageFields(), QVariantList({ QStringLiteral("a") }));
    EXPECT_TRUE(manager.compressionPageFields().isEmpty());
}

// The writer puts the same number twice into each list, so a reader that caught a half-replaced
// list would see two different values, such as 6 and 7. Only values within one returned copy are
// compared; the page and the archive list come from separate calls and may stem from different
// rounds.
TEST(CoreStatusManager, ReadersGetWholeCopiesWhileTablesAreReplaced)
{
    CoreStatusManager manager;
    std::atomic<bool> stop { false };
    std::unique_ptr<QThread> writer(QThread::create([&] {
        for (int i = 0; i < 2000; ++i) {
            EnginePreferencePage page;
            page.enabled = true;
            page.fields = { i, i };
            CoreStatusManagerTestAccess::setDlpPage(manager, page);
            CoreStatusManagerTestAccess::setArchivePageFields(manager, { i, i });
        }
        // Set after the last write, so the reader keeps reading for as long as the tables are
        // changing.
        stop = true;
    }));
    writer->start();
    while (!stop) {
        const EnginePreferencePage page = manager.dlpPreferences();
        // Until the first write arrives the page is still disabled and its list empty, so there is
        // no pair to compare.
        if (page.enabled) {
            EXPECT_EQ(page.fields.value(0), page.fields.value(1));
        }
        const QVariantList fields = manager.archivePageFields();
        // The initial list has one entry, the placeholder; a size of 2 marks a list from the
        // writer.
        if (fields.size() == 2) {
            EXPECT_EQ(fields.value(0), fields.value(1));
        }
    }
    // The flag is raised just before the thread function returns, so the thread may still be
    // running here. It has to finish before the thread object and the manager it uses are
    // destroyed.
    ASSERT_TRUE(writer->wait(10000));
}

// Records every notification it receives, in order.
class RecordingListener : public CoreStatusManager::Listener
{
public:
    explicit RecordingListener(QStringList keys)
        : m_keys(std::move(keys))
    {
    }
    void onStatusChanged(const QString &key) override { calls.append(key); }
    // The keys given here select the notifications this listener gets, both on registration and on
    // later changes.
    QStringList keys() override { return m_keys; }

    QStringList calls;

private:
    QStringList m_keys;
};

// Derives the database version from the engine version, "2" giving "db-2", so a test can tell the
// two fields apart when reading them back.
QVariantMap status(const QString &version, bool active, unsigned type)
{
    return { { "engine_version", version }, { "active", active }, { "engine_type", type },
        { "database_version", "db-" + version } };
}

// Passes the id twice: as the record to change and as the map key under which its status is found.
// With a non-empty id the other records stay; an empty id would replace the whole table.
void set(CoreStatusManager &manager, const QString &id, const QVariantMap &engineStatus)
{
    manager.setEngineStatus(id, { { id, engineStatus } });
}

// A segment is replaced only if it is entirely digits or a star and has an underscore on both
// sides. Hence "1x" and the trailing 3 of "eng_3" stay, and of two adjacent numbers only the first
// changes: "a_1_2_b" becomes "a_#_2_b".
TEST(CoreStatusManagerTable, StatusKeyReplacesWholeNumericAndStarSegments)
{
    const struct
    {
        const char *id;
        const char *key;
    } rows[] = {
        { "eng_3_win", "eng_#_win" },
        { "eng_4_win", "eng_#_win" },
        { "a_1_2_b", "a_#_2_b" },
        { "a_*_b", "a_#_b" },
        { "a_1_b_22_c", "a_#_b_#_c" },
        { "a_1x_b", "a_1x_b" },
        { "_5_", "_#_" },
        { "eng_3", "eng_3" },
        { "", "" },
    };
    for (int pass = 0; pass < 2; ++pass) { // the second pass reads the cache
        for (const auto &row : rows) {
            SCOPED_TRACE(row.id);
            EXPECT_EQ(vek::core::engineStatusKey(row.id), QString::fromLatin1(row.key));
        }
    }
}

// Both ids reduce to "eng_#_win", so the second call overwrites the first. What remains is version
// "2", inactive, under the id stored last, and asking for version "1" finds no match.
TEST(CoreStatusManagerTable, IdsSharingAKeyShareOneRecord)
{
    CoreStatusManager manager;
    set(manager, "eng_3_win", status("1", true, 1));
    set(manager, "eng_4_win", status("2", false, 1));
    EXPECT_EQ(manager.getEngineIds(), QStringList({ "eng_4_win" }));
    EXPECT_TRUE(manager.isEngineActive("eng_9_win", "")); // empty version: true without a look-up
    EXPECT_FALSE(manager.isEngineActive("eng_3_win", "1"));
    EXPECT_TRUE(manager.getActiveEnginesByType(1).isEmpty());
}

TEST(CoreStatusManagerTable, AnEmptyStatusMapStoresAnInactiveRecordWithItsId)
{
    CoreStatusManager manager;
    manager.setEngineStatus("x", {});
    EXPECT_EQ(manager.getEngineIds(), QStringList({ "x" }));
    // Type 0 is included because a missing number converts to 0; the result must be empty there
    // too, as the record is inactive.
    for (unsigned type : { 0u, 1u, 4u, 7u })
        EXPECT_TRUE(manager.getActiveEnginesByType(type).isEmpty()) << type;
    const QVariantMap empty { { "engine_version", QString() }, { "database_version", QString() } };
    EXPECT_EQ(manager.getEngineVersions(), QVariantMap({ { "x", empty } }));
}

// Numbers arrive as text and are converted: "42" to 42, "-3" to a signed -3. The sign count stays
// text although it looks numeric.
TEST(CoreStatusManagerTable, RecordReadsEveryFieldWithTheUsualConversions)
{
    CoreStatusManager manager;
    const QVariantMap full { { "engine_version", "3.1" }, { "engine_name", "Name" }, { "definition_time", "42" },
        { "database_version", "7" }, { "database_native_version", "7n" }, { "engine_type", "4" },
        { "pref_schema", "[1]" }, { "pref_default", "{}" }, { "encrypted_supported_types", QVariantList { "zip" } },
        { "engine_features", "{\"f\":1}" }, { "sign_count", "99" }, { "engine_interface_version", "-3" },
        { "active", true } };
    set(manager, "e_1_x", full);
    const QList<CoreEngineStatus> engines = manager.getActiveEnginesByType(4);
    // Stops the test here on a wrong count, since first() must not be called on an empty list.
    ASSERT_EQ(engines.size(), 1);
    const CoreEngineStatus &e = engines.first();
    // The record keeps the id it was given, not the reduced key "e_#_x" it is stored under.
    EXPECT_EQ(e.id, "e_1_x");
    EXPECT_EQ(e.engine_version, "3.1");
    EXPECT_EQ(e.engine_name, "Name");
    EXPECT_EQ(e.definition_time, 42u);
    EXPECT_EQ(e.database_version, "7");
    EXPECT_EQ(e.database_native_version, "7n");
    EXPECT_EQ(e.engine_type, 4u);
    EXPECT_EQ(e.pref_schema, "[1]");
    EXPECT_EQ(e.pref_default, "{}");
    EXPECT_EQ(e.encrypted_supported_types, QVariantList({ "zip" }));
    EXPECT_EQ(e.engine_features, "{\"f\":1}");
    EXPECT_EQ(e.sign_count, "99");
    EXPECT_EQ(e.engine_interface_version, -3);
    EXPECT_TRUE(e.active);
}

// Versions are compared as exact text, so "1.0" does not match "1.0.0", and ids are
// case-sensitive. An empty version answers true even for an absent or inactive engine.
TEST(CoreStatusManagerTable, IsEngineActive)
{
    CoreStatusManager manager;
    set(manager, "on", status("1.0", true, 1));
    set(manager, "off", status("1.0", false, 1));
    const struct
    {
        const char *name;
        const char *id;
        const char *version;
        bool active;
    } rows[] = {
        { "empty version, no record", "absent", "", true },
        { "empty version, inactive record", "off", "", true },
        { "no record", "absent", "1.0", false },
        { "exact version, active", "on", "1.0", true },
        { "exact version, inactive", "off", "1.0", false },
        { "1.0 against 1.0.0", "on", "1.0.0", false },
        { "case differs", "ON", "1.0", false },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(manager.isEngineActive(row.id, row.version), row.active);
    }
}

TEST(CoreStatusManagerTable, GettersFollowChangesInKeyOrder)
{
    CoreStatusManager manager;
    EXPECT_TRUE(manager.getEngineIds().isEmpty());
    EXPECT_TRUE(manager.getEngineVersions().isEmpty());
    EXPECT_TRUE(manager.getActiveEnginesByType(1).isEmpty());
    EXPECT_EQ(manager.currentQueueSize(), 0);

    set(manager, "c", status("3", true, 1));
    set(manager, "a", status("1", true, 1));
    set(manager, "b", status("2", true, 7));
    set(manager, "d", status("4", false, 1));
    // Stored as c, a, b, d but listed in key order. The inactive "d" is listed here too, while the
    // type query below drops it, along with "b" of type 7.
    EXPECT_EQ(manager.getEngineIds(), QStringList({ "a", "b", "c", "d" }));
    QStringList active;
    for (const CoreEngineStatus &e : manager.getActiveEnginesByType(1))
        active.append(e.id);
    EXPECT_EQ(active, QStringList({ "a", "c" }));
    EXPECT_EQ(manager.getEngineVersions().value("b").toMap(),
        QVariantMap({ { "engine_version", "2" }, { "database_version", "db-2" } }));

    manager.removeEngineStatus("a");
    EXPECT_EQ(manager.getEngineIds(), QStringList({ "b", "c", "d" }));
    EXPECT_EQ(manager.getEngineVersions().keys(), QStringList({ "b", "c", "d" }));

    manager.setCurrentQueueSize(5);
    EXPECT_EQ(manager.currentQueueSize(), 5);
}

TEST(CoreStatusManagerTable, EveryChangeNotifiesAfterRegistrationOnce)
{
    CoreStatusManager manager;
    RecordingListener listener({ "set_engine_status", "other" });
    RecordingListener unrelated({ "other" });
    manager.registerEngineSources(&listener);
    manager.registerEngineSources(&unrelated);
    // Registering calls the listener at once, one time for each of its keys, before any change is
    // made.
    EXPECT_EQ(listener.calls, QStringList({ "set_engine_status", "other" }));
    EXPECT_EQ(unrelated.calls, QStringList({ "other" }));

    set(manager, "a", status("1", true, 1));
    manager.removeEngineStatus("a");
    manager.removeEngineStatus("never-set"); // nothing removed, still a change
    // An empty id with an empty map reloads the table with nothing, and counts as the fourth
    // change.
    manager.setEngineStatus("", {});
    // Skips the two calls made on registration; the four changes above leave one call each.
    EXPECT_EQ(listener.calls.mid(2), QStringList(4, "set_engine_status"));
    EXPECT_EQ(unrelated.calls, QStringList({ "other" }));
    EXPECT_TRUE(manager.getEngineIds().isEmpty());
}

TEST(CoreStatusManagerTable, AnEmptyIdReloadsTheWholeTable)
{
    CoreStatusManager manager;
    set(manager, "a", status("1", true, 1));
    set(manager, "b", status("1", true, 1));

    // What a status event without an engine id brings: one empty status under the empty id.
    manager.setEngineStatus("", { { "", QVariantMap() } });
    EXPECT_EQ(manager.getEngineIds(), QStringList({ "" }));
    // The version is not empty, so the record is really looked up, and it is inactive.
    EXPECT_FALSE(manager.isEngineActive("", "x"));
    EXPECT_TRUE(manager.getActiveEnginesByType(0).isEmpty());

    // A full reload: ids sharing a key keep the one later in key order.
    manager.setEngineStatus(
        "", { { "e_1_w", status("1", true, 1) }, { "e_2_w", status("2", true, 1) }, { "z", status("9", false, 1) } });
    EXPECT_EQ(manager.getEngineIds(), QStringList({ "e_2_w", "z" }));
    // Asking with the replaced id still reaches the surviving record through the shared key
    // "e_#_w", so version "2" matches.
    EXPECT_TRUE(manager.isEngineActive("e_1_w", "2"));
}

} // namespace

// Readiness and scan-preference tests fill the table directly; readers must see it as after a change.
TEST(CoreStatusManagerTable, RecordsSetDirectlyAreReadUnderTheirStatusKey)
{
    CoreStatusManager manager;
    CoreEngineStatus record;
    record.id = "dlp_3_lin";
    record.engine_version = "2";
    record.engine_type = 7;
    record.active = true;
    CoreStatusManagerTestAccess::setEngineRecord(manager, record);
    // Only the id changes; version, type and active flag carry over. Both ids reduce to
    // "dlp_#_lin", so this replaces the first record and the type query finds one engine, not two.
    record.id = "dlp_4_lin";
    CoreStatusManagerTestAccess::setEngineRecord(manager, record);

    EXPECT_EQ(manager.getEngineIds(), QStringList({ "dlp_4_lin" }));
    EXPECT_TRUE(manager.isEngineActive("dlp_9_lin", "2"));
    EXPECT_EQ(manager.getActiveEnginesByType(7).size(), 1);
}
