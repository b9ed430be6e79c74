/*
 * Checks the preference pages that CoreStatusManager builds out of engine status: vulnerability,
 * content disarm (ds) and DLP, along with the DS_CONFIG it publishes. Each table row loads its
 * engines into a new manager, compares the pages as JSON and then looks at the debug record 4612,
 * which belongs to an active DLP engine. A second test replaces an accepted DLP page by a refused
 * one. The last test reads from eight threads while the test's own thread keeps changing the
 * status, and counts values that do not fit together.
 */
#include "common/log/loglevel.h"
#include "enginepass.h"
#include "fakes/recordingoutput.h"

#include <QThread>

#include <atomic>
#include <memory>
#include <vector>

namespace {

using vek::core::CoreStatusManager;
using vek::core::EnginePreferencePage;
using vek::test::Engine;
using vek::test::engineFixture;
using vek::test::jsonArray;
using vek::test::RecordingOutput;

// Gives the page the same three keys as the expected texts, so one comparison covers the flag, the
// fields with their order, and the defaults.
QJsonObject pageJson(const EnginePreferencePage &page)
{
    return { { "enabled", page.enabled }, { "fields", QJsonArray::fromVariantList(page.fields) },
        { "defaults", QJsonObject::fromVariantMap(page.defaults) } };
}

// Text that does not parse gives an empty object. A mistyped page text therefore cannot match by
// accident, since pageJson writes all three keys even for an empty page.
QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(text).object();
}

const char *const NoPage = R"j({"enabled": false, "fields": [], "defaults": {}})j";

// The rows for this page give the engine no schema and no defaults, so the whole form comes from
// the manager. The thread test below relies on it having exactly two fields.
const char *const VulnerabilityPage = R"j({"enabled": true, "defaults": {}, "fields": [
    {"type": "select", "id": "severity_threshold", "display_name": "Severity threshold", "unique": true,
     "labels": ["Low", "Moderate", "Important", "Critical"], "values": ["LOW", "MODERATE", "IMPORTANT", "CRITICAL"],
     "default_value": "LOW"},
    {"type": "number", "id": "timeout_vulnerability_scanning",
     "display_name": "File-Based Vulnerability Assessment timeout", "default_value": 1, "min": 1, "max": 60,
     "unit": "min"}]})j";

const char *const DsPage = R"j({"enabled": true, "defaults": {"enabled": true},
    "fields": [{"id": "enabled", "type": "bool", "display_name": "Enabled"}]})j";

// Needs both engines: the content disarm features give the conversions, and the file-type
// catalogue gives the group and the display names. Without a file-type engine DS_CONFIG stays
// "[]", while the page is still built.
const char *const DsConfig = R"j([{"group": "Documents", "id": "D", "conversions": [
    {"from": "docx", "to": ["pdf", "txt"], "display_name": "Word document (docx)"},
    {"from": "html", "to": ["pdf"], "display_name": "Web page (htm html)"}]}])j";

// Of the metadata types only docx is left. The engine lists it as "DOCX", so capitals do not
// matter for the match. Trimming touches the metadata_removal group alone; the watermark group and
// the plain field stay.
const char *const TrimmedDlpFields = R"j([
    {"id": "metadata_removal", "type": "group", "display_name": "Metadata removal", "fields": [
        {"id": "docx", "type": "bool", "display_name": "DOCX", "default_value": false}]},
    {"id": "watermark", "type": "group", "display_name": "Watermark", "fields": [
        {"id": "text", "type": "string", "display_name": "Text", "default_value": "${client_ip}_${datetime}_${dataid}"}]},
    {"id": "enabled", "type": "bool", "display_name": "Enabled"}])j";

// When the engine's list lacks DOCX, the metadata group loses its last field but stays in the form
// with an empty list.
const char *const DlpFieldsWithoutMetadata = R"j([
    {"id": "metadata_removal", "type": "group", "display_name": "Metadata removal", "fields": []},
    {"id": "watermark", "type": "group", "display_name": "Watermark", "fields": [
        {"id": "text", "type": "string", "display_name": "Text", "default_value": "${client_ip}_${datetime}_${dataid}"}]},
    {"id": "enabled", "type": "bool", "display_name": "Enabled"}])j";

struct Row
{
    const char *name;
    QList<Engine> engines;
    const char *vulnerability;
    const char *ds;
    const char *dsConfig;
    // False covers two cases that look the same from outside: no active DLP engine, and a DLP page
    // that was refused.
    bool dlpShown;
    // A QString, unlike its neighbours, because some rows take the expected form from a fixture
    // that is read at run time.
    QString dlpFields; // when shown
    const char *dlpDefaults; // when shown
};

TEST(PreferencePages, PassBuildsThePagesAndDsConfig)
{
    const QString catalogue = engineFixture("catalogue.json");
    const QString dsFeatures = engineFixture("ds_features.json");
    const QString dsSchema = engineFixture("ds_schema.json");
    const QString older = engineFixture("dlp_schema_older.json");
    const QString current = engineFixture("dlp_schema_current.json");
    // Has no watermark.text. With the older form the pass adds that default, and it drops the pdf
    // and xyz entries along with the fields it trims, which leaves docx, enabled and the
    // watermark.
    const QString olderDefaults = R"j({"metadata_removal.docx": true, "metadata_removal.pdf": true,
        "metadata_removal.xyz": false, "enabled": true})j";
    const QString metadataDocx = R"j({"metadata_removal": ["DOCX", "PDF", "XYZ"]})j";
    // The current fixture is an object with its fields under "schema", while the older one is a
    // bare array. Only the inner array is what the page shows.
    const QString currentFields
        = QJsonDocument(QJsonDocument::fromJson(current.toUtf8()).object().value("schema").toArray()).toJson();
    // "mine" must not reach the page: a watermark default that is present gets replaced by the
    // fixed placeholder text. The pdf entry stays because the current form is not trimmed.
    const QString currentDefaults = R"j({"metadata_removal.pdf": false, "watermark.text": "mine"})j";
    const Engine fileTypes { "ft", 2, true, catalogue, {}, {}, {} };
    // The last two engine values are the schema and the defaults. The two DLP forms treat a
    // missing watermark default differently: the older form is given one, the current form is
    // refused. So empty defaults on the older form become watermark.text alone, which is not
    // enough for the form's other fields, and the page is refused as well. For content disarm,
    // missing defaults mean no page, but a bare array as schema gives an enabled page without
    // fields.
    const Row rows[] = {
        { "no engines", {}, NoPage, NoPage, "[]", false, "", "" },
        { "active vulnerability engine", { { "vuln", 5, true, {}, {}, {}, {} } }, VulnerabilityPage, NoPage, "[]",
            false, "", "" },
        { "inactive vulnerability engine", { { "vuln", 5, false, {}, {}, {}, {} } }, NoPage, NoPage, "[]", false, "",
            "" },
        { "content disarm with htm/html and capitals",
            { fileTypes, { "ds", 4, true, dsFeatures, {}, dsSchema, R"j({"enabled": true})j" } }, NoPage, DsPage,
            DsConfig, false, "", "" },
        { "content disarm, no rules feature needed for the page",
            { { "ds", 4, true, dsFeatures, {}, dsSchema, R"j({"enabled": true})j" } }, NoPage, DsPage, "[]", false, "",
            "" },
        { "content disarm inactive", { fileTypes, { "ds", 4, false, dsFeatures, {}, dsSchema, "{}" } }, NoPage, NoPage,
            "[]", false, "", "" },
        { "content disarm with a bare array schema",
            { { "ds", 4, true, {}, {}, R"j([{"id": "enabled", "type": "bool", "display_name": "E"}])j", "{}" } },
            NoPage, R"j({"enabled": true, "fields": [], "defaults": {}})j", "[]", false, "", "" },
        { "content disarm without defaults", { { "ds", 4, true, {}, {}, dsSchema, "" } }, NoPage, NoPage, "[]", false,
            "", "" },
        { "older DLP form trimmed to known and supported types",
            { fileTypes, { "dlp", 7, true, metadataDocx, {}, older, olderDefaults } }, NoPage, NoPage, "[]", true,
            TrimmedDlpFields,
            R"j({"metadata_removal.docx": true, "enabled": true,
                 "watermark.text": "${client_ip}_${datetime}_${dataid}"})j" },
        { "older DLP form, the engine does not list DOCX",
            { fileTypes, { "dlp", 7, true, R"j({"metadata_removal": ["PDF"]})j", {}, older, olderDefaults } }, NoPage,
            NoPage, "[]", true, DlpFieldsWithoutMetadata,
            R"j({"enabled": true, "watermark.text": "${client_ip}_${datetime}_${dataid}"})j" },
        { "older DLP form with empty defaults reaches the check with the watermark only",
            { fileTypes, { "dlp", 7, true, metadataDocx, {}, older, "" } }, NoPage, NoPage, "[]", false, "", "" },
        { "older DLP form without file-type engine passes untrimmed",
            { { "dlp", 7, true, metadataDocx, {}, older,
                R"j({"metadata_removal.docx": true, "metadata_removal.pdf": true, "metadata_removal.xyz": true,
                     "watermark.text": "mine", "enabled": false})j" } },
            NoPage, NoPage, "[]", true, older,
            R"j({"metadata_removal.docx": true, "metadata_removal.pdf": true, "metadata_removal.xyz": true,
                 "watermark.text": "${client_ip}_${datetime}_${dataid}", "enabled": false})j" },
        { "current DLP form is not trimmed, watermark replaced when present",
            { fileTypes, { "dlp", 7, true, metadataDocx, {}, current, currentDefaults } }, NoPage, NoPage, "[]", true,
            currentFields,
            R"j({"metadata_removal.pdf": false, "watermark.text": "${client_ip}_${datetime}_${dataid}"})j" },
        { "current DLP form without a watermark default is refused, not given one",
            { fileTypes, { "dlp", 7, true, metadataDocx, {}, current, R"j({"metadata_removal.pdf": true})j" } }, NoPage,
            NoPage, "[]", false, "", "" },
        { "current DLP form with empty defaults is refused",
            { fileTypes, { "dlp", 7, true, metadataDocx, {}, current, "" } }, NoPage, NoPage, "[]", false, "", "" },
        { "first DLP engine decides",
            { { "dlp_a", 7, true, {}, {}, current, currentDefaults }, { "dlp_b", 7, true, {}, {}, current, "" } },
            NoPage, NoPage, "[]", true, currentFields,
            R"j({"metadata_removal.pdf": false, "watermark.text": "${client_ip}_${datetime}_${dataid}"})j" },
        { "inactive DLP engine", { { "dlp", 7, false, {}, {}, current, "{}" } }, NoPage, NoPage, "[]", false, "", "" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Installed before the engines are loaded, because record 4612 is logged during that
        // loading.
        RecordingOutput *log = RecordingOutput::install();
        vek::rest::RuleFeature rules(nullptr, nullptr);
        CoreStatusManager manager;
        manager.setRuleFeature(&rules);
        vek::test::loadEngines(manager, row.engines);
        EXPECT_EQ(pageJson(manager.vulnerabilityPreferences()), json(row.vulnerability));
        EXPECT_EQ(pageJson(manager.dsPreferences()), json(row.ds));
        EXPECT_EQ(vek::test::published(rules, "DS_CONFIG"), jsonArray(row.dsConfig));

        const EnginePreferencePage dlp = manager.dlpPreferences();
        // Judged by the fields and not by the enabled flag, since a refused page can keep enabled
        // set, as the next test shows.
        EXPECT_EQ(!dlp.fields.isEmpty(), row.dlpShown);
        if (row.dlpShown) {
            EXPECT_TRUE(dlp.enabled);
            EXPECT_EQ(QJsonArray::fromVariantList(dlp.fields), QJsonDocument::fromJson(row.dlpFields.toUtf8()).array());
            EXPECT_EQ(QJsonObject::fromVariantMap(dlp.defaults), json(row.dlpDefaults));
        }
        ASSERT_TRUE(log->settle());
        // Worked out from the engines and not from dlpShown, because the record is expected even
        // when the page is then refused, as with the older form and empty defaults.
        const bool hasDlp = std::any_of(row.engines.begin(), row.engines.end(),
            [](const Engine &engine) { return engine.type == 7 && engine.active; });
        EXPECT_EQ(log->contains(4612), hasDlp);
        if (hasDlp) {
            const Log::log_info_ptr found = log->find(4612);
            EXPECT_EQ(found->level, Log::Debug);
            EXPECT_EQ(found->category, "core.config");
            EXPECT_EQ(found->message, "Found Varnet DLP, checking preferences");
            // Cannot come back as end(), since hasDlp used the same condition. It picks the first
            // match, the engine that decides when there are two.
            const auto dlpEngine = std::find_if(row.engines.begin(), row.engines.end(),
                [](const Engine &engine) { return engine.type == 7 && engine.active; });
            // The record holds schema and defaults as the engine sent them, before trimming and
            // before the watermark is replaced. The arg() call with both texts fills them in at
            // once, so a "%2" inside the schema would not be taken for a placeholder.
            EXPECT_EQ(RecordingOutput::fieldsText(*found),
                QStringLiteral("schema=%1|defaults=%2").arg(dlpEngine->schema, dlpEngine->defaults));
        }
    }
}

TEST(PreferencePages, ARefusedDlpPageWithdrawsOnlyItsFields)
{
    CoreStatusManager manager;
    const QString current = engineFixture("dlp_schema_current.json");
    vek::test::loadEngines(
        manager, { { "dlp", 7, true, {}, {}, current, R"j({"metadata_removal.pdf": true, "watermark.text": "x"})j" } });
    // Without a page shown first, the empty field list after the second load would prove nothing.
    ASSERT_FALSE(manager.dlpPreferences().fields.isEmpty());
    vek::test::loadEngines(manager, { { "dlp", 7, true, {}, {}, current, "not json" } });
    const EnginePreferencePage page = manager.dlpPreferences();
    EXPECT_TRUE(page.fields.isEmpty());
    EXPECT_TRUE(page.enabled);
    // The second load's defaults are not JSON and hold no such value, and the first load's "x" had
    // already given way to the fixed text.
    EXPECT_EQ(page.defaults.value("watermark.text").toString(), "${client_ip}_${datetime}_${dataid}");
}

} // namespace

namespace {

// Readers on many threads while the pass replaces every table: each value read is whole, from one pass.
TEST(PreferencePages, ReadersSeeWholeValuesWhileStatusChanges)
{
    const QString catalogue = engineFixture("catalogue.json");
    CoreStatusManager manager;
    vek::rest::RuleFeature rules(nullptr, nullptr);
    manager.setRuleFeature(&rules);
    std::atomic<bool> done { false };
    // Readers only count mismatches; the one assertion on the count is made on the test's thread
    // after they have ended.
    std::atomic<int> torn { 0 };

    std::vector<std::unique_ptr<QThread>> readers;
    for (int r = 0; r < 8; ++r) {
        readers.emplace_back(QThread::create([&] {
            while (!done) {
                const QVariantMap versions = manager.getEngineVersions();
                for (const QVariant &version : versions) {
                    const QVariantMap v = version.toMap();
                    // The writer below sets both versions to the same number, so a difference
                    // means a mix of two passes. If a status has neither key, both lookups give an
                    // invalid QVariant and compare equal.
                    if (v.value("engine_version") != v.value("database_version"))
                        ++torn;
                }
                const EnginePreferencePage vulnerability = manager.vulnerabilityPreferences();
                // Either enabled with two fields or disabled with none; enabled with none, or
                // disabled with two, counts as torn.
                if (vulnerability.enabled != (vulnerability.fields.size() == 2))
                    ++torn;
                const QVariantList archive = manager.compressionPageFields();
                // One entry is the "unavailable" text, two are the archive heading and the box for
                // zip.
                if (archive.size() != 1 && archive.size() != 2)
                    ++torn;
                const QJsonArray groups = vek::test::published(rules, "FG_CONFIG");
                // Either nothing has been published yet or all four groups of the catalogue are
                // there.
                if (!groups.isEmpty() && groups.size() != 4)
                    ++torn;
                // The results of these two calls are not checked; they are made so that these
                // lookups also run against the changing tables.
                manager.isEngineActive("av", "1");
                manager.getActiveEnginesByType(1);
            }
        }));
        readers.back()->start();
    }
    for (int i = 0; i < 200; ++i) {
        const QString version = QString::number(i);
        QList<Engine> engines { { "av", 1, true, {}, {}, {}, {} } };
        // Odd rounds load four engines and even rounds only "av", so the pages and field lists
        // keep switching between their two states under the readers.
        if (i % 2) {
            engines.append({ "ft", 2, true, catalogue, {}, {}, {} });
            engines.append({ "cmp", 11, true, {}, { "zip" }, {}, {} });
            engines.append({ "vuln", 5, true, {}, {}, {}, {} });
        }
        vek::test::loadEngines(manager, engines);
        // A second change in the same round, which gives "av" the pair of equal version numbers
        // that the readers compare.
        manager.setEngineStatus("av",
            { { "av",
                QVariantMap { { "engine_version", version }, { "database_version", version }, { "active", true },
                    { "engine_type", 1 } } } });
    }
    // Has to be set before waiting, as the readers loop until they see it. They use the manager,
    // the rules and the counters by reference, so they must end before those go out of scope.
    done = true;
    for (const auto &reader : readers)
        ASSERT_TRUE(reader->wait(60000));
    EXPECT_EQ(torn.load(), 0);
}

} // namespace
