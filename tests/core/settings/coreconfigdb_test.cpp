/*
 * Starts the core's configuration store over fake tables and checks the defaults it writes, the
 * values it refuses and the features it sets up. The helper start() writes an ini file, registers
 * a loader for it, builds a rule policy engine and runs init; tests then read the tables or ask
 * the store for its features. The tables outlive a store, so calling start() twice plays a
 * restart. Defaults are written before the features are set up, and a marker setting records that
 * the first set-up finished. The closing test tries the role usage check alone, without a store.
 */
#include "../../common/rest/commondefaults.h"
#include "../../common/rest/jsontext.h"
#include "../../common/rest/rulepolicy.h"
#include "../../common/rest/settingsfixture.h"
#include "common/base/exception.h"
#include "common/config/coreconfigloader.h"
#include "common/rest/certmanager.h"
#include "common/rest/rolefeature.h"
#include "common/rest/rulefeature.h"
#include "common/rest/userdirectoryfeature.h"
#include "common/rest/userfeature.h"
#include "core/settings/coreconfigdb.h"
#include "fakes/fakesetupdirectories.h"
#include "fakes/fakesetuptables.h"
#include "inifile.h"
#include "tempdir.h"

#include <QDir>
#include <QSettings>

#include <optional>

namespace vek::test {
namespace {

using rest::EntityType;

const QString Update = QStringLiteral("/admin/config/update");
// Holds "{}" after a complete first start and stays null when a feature's set-up throws.
const QString FirstSetup = QStringLiteral("_/first_setup");

// The core's store over the fake settings and "setup" tables. The registry handed to init (services) is
// not the store's service table (registry), so that what init records where can be told apart.
class CoreConfigDbTest : public StoreFixture
{
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        // Both fakes answer commands that init sends, so they are installed before any test can
        // call start().
        tables.install(fake());
        directoryTable.install(fake());
        // The registry begins with the manager; start() adds the loader and the store before it
        // runs init.
        services.add(&manager);
    }
    void TearDown() override
    {
        // Deliveries in progress reach the directory feature; they end before it goes.
        fake().reset();
        // The store was given raw pointers to the fixture's storage and audit objects, so it is
        // destroyed before the base fixture takes them down.
        core.reset();
        StoreFixture::TearDown();
    }

    // A data directory given relative to the working directory.
    QString relativeDataDirectory() const { return QDir::current().relativeFilePath(data.path()); }

    // Builds and initialises a new store in place of the last one. Without `dbMode` the key is
    // left out of the ini file altogether, and `withRoleLists` picks the policy whose rules carry
    // role lists. If init throws, the new store is already in `core`, so TearDown still destroys
    // it.
    core::CoreConfigDb *start(
        std::optional<int> dbMode = std::nullopt, const QString &rules = "[]", bool withRoleLists = false)
    {
        std::vector<std::pair<QString, QString>> keys { { "global/instance_name", "node" } };
        if (dbMode)
            keys.emplace_back("global/dbmode", QString::number(*dbMode));
        // The counter gives each start a file of its own, core1.ini and then core2.ini, so the
        // settings of one start cannot leak into the next.
        const QString path = config.writeFile(QStringLiteral("core%1.ini").arg(++starts), iniText(keys));
        // Settings, loaders and engines are kept until the test ends, because the loader and the
        // registry are handed raw pointers to them.
        sources.push_back(std::make_unique<QSettings>(path, QSettings::IniFormat));
        loaders.push_back(
            std::make_unique<core::CoreConfigLoader>(sources.back().get(), config::SourceKind::IniFile, path));
        services.add(loaders.back().get());
        engines.push_back(rulePolicyEngine(rules.toUtf8().constData(), withRoleLists));
        // The directory is passed in relative form on purpose: the default pickup folder is
        // expected as a full, cleaned path.
        core = std::make_unique<core::CoreConfigDb>(&storage, audit.get(), relativeDataDirectory());
        core->setCertManager(&certs);
        // The cast decides the type that add sees, so the store is registered as the general
        // rest::ConfigDb and not as the core's class.
        services.add(static_cast<rest::ConfigDb *>(core.get()));
        core->init(&services, engines.back().get());
        return core.get();
    }

    // Disabled roles are skipped, so a disabled role of the same name is not returned. The result
    // is 0 when no enabled role has the name, which then fails the comparison that uses it.
    quint64 roleId(const QString &name) const
    {
        for (const auto &row : tables.roles()) {
            if (row.name == name && !row.disabled)
                return row.id;
        }
        return 0;
    }

    FakeSetupTables tables;
    FakeSetupDirectories directoryTable;
    TempDir data;
    TempDir config;
    rest::CertManager certs;
    ServiceRegistry services;
    // Members are destroyed in reverse order, so the loaders go before the settings they point to.
    // The unique pointers keep each object at its address when a vector grows.
    std::vector<std::unique_ptr<QSettings>> sources;
    std::vector<std::unique_ptr<core::CoreConfigLoader>> loaders;
    std::vector<std::unique_ptr<schemaconfig::SchemaConfig>> engines;
    std::unique_ptr<core::CoreConfigDb> core;
    int starts = 0;
};

// The feature pointer types take their meta-type ids here, before any test, in the reverse of the order in
// which their first set-up must run: an order that rested on the ids would show.
[[maybe_unused]] const bool featureIdsReversed = [] {
    // Qt hands out the id of such a type when it is first asked for, so the order of these four
    // calls is what fixes the ids. The directory type comes last here although its set-up must run
    // first.
    QMetaType::fromType<rest::RuleFeature *>().id();
    QMetaType::fromType<rest::UserFeature *>().id();
    QMetaType::fromType<rest::RoleFeature *>().id();
    QMetaType::fromType<rest::UserDirectoryFeature *>().id();
    return true;
}();

// A rule item of the policy with role lists; `scan` and `results` are JSON arrays.
QString ruleItem(int id, const char *scan, const char *results)
{
    // The id fills both places marked %1. The two JSON texts go in together by one call, so
    // nothing inside the first can be mistaken for the place of the second.
    return QStringLiteral(R"({"id": %1, "active": true, "name": "Rule %1", "zone_id": 1, "workflow_id": 1,)"
                          R"( "allow_cert": false, "allow_cert.cert": null, "scan_allowed": %2, "result_allowed": %3})")
        .arg(id)
        .arg(QLatin1String(scan), QLatin1String(results));
}

// Builds the exact text stored for the update path, in compact form with sorted keys. Folder and
// flag go in by one call, so a percent sign in the folder's path is not taken for a place marker.
QString updateDefault(const QString &pickupFolder, bool deleteAfterImport)
{
    return QStringLiteral(R"({"autoupdateperiod":240,"deleteafterimport":%1,"disabledupdate":[],)"
                          R"("pickupfolder":"%2","skipenginedependency":false,"source":"internet"})")
        .arg(deleteAfterImport ? "true" : "false", pickupFolder);
}

TEST_F(CoreConfigDbTest, EmptyDatabaseTakesEveryDefaultExactly)
{
    // Guards the test itself: where no relative path leads to the data directory, Qt returns the
    // full one, and the check on the pickup folder would prove nothing.
    ASSERT_TRUE(QDir::isRelativePath(relativeDataDirectory()));
    start();
    std::vector<std::pair<QString, QString>> expected = commonDefaults();
    // The comparison is on text, not on parsed JSON, so blanks count: the clean-up ranges are
    // stored with spaces inside the braces and the other objects without.
    const std::vector<std::pair<QString, QString>> own {
        { "/admin/config/scanhistory", R"({ "cleanuprange": 672 })" },
        { "/admin/config/quarantine", R"({ "cleanuprange": 672 })" },
        { "/admin/config/statsetting", R"({ "cleanuprange": 4380 })" },
        { "/admin/config/sanitize", R"({"maxage":240})" },
        { "/admin/config/dlp", R"({"maxage":240})" },
        { Update, updateDefault(QDir::cleanPath(data.path() + "/update_autoadd"), true) },
        { "/admin/config/updateurl", R"({"updateurl":""})" },
        { "/admin/config/scan", R"({"max_queue_per_agent":500})" },
        { "/admin/config/skip", R"({"blacklist":{},"skip":{},"whitelist":{}})" },
        { "/admin/config/sandbox",
            R"({"sandbox_quarantine_files":false,"sandbox_quarantine_send_freq":60,"sandbox_query_freq":60})" },
        { "/admin/config/cloud",
            R"({"cloud_quarantine_files":false,"cloud_quarantine_send_freq":60,"cloud_query_freq":60})" },
        { "/admin/config/diagnostics", R"({"reporting":true})" },
        { "/admin/config/statistic",
            R"({"report_info_enable":{"cdr_info":true,"dlp_info":true,"files_scanned_info":true,"node_info":true,)"
            R"("vul_info":true},"reporting":false,"time":"3:00"})" },
        { "/admin/config/email",
            R"({"authmethod":0,"connectiontype":0,"password":"","port":0,"server":"","username":""})" },
        { "/admin/config/password",
            R"({"minimum_password_length":0,"password_complexity":false,"password_history_range":0})" },
        { "/admin/config/webhook",
            R"({"delayduration":1000,"delayprogression":1000,"maxretrytime":3,"transfertimeout":30000})" },
        { "/admin/config/proxy", R"({"enabled":false})" },
        { "/admin/config/logopdf",
            R"({"filepath":":/resources/images/default_exported_logo_pdf.png","type":"default"})" },
        { "/admin/config/file/sync", R"({"timeout":5})" },
        { "/admin/config/healthcheck", "{}" },
    };
    expected.insert(expected.end(), own.begin(), own.end());
    // The 20 defaults listed here and 7 common ones make 27. A common default that went missing
    // from its list would be noticed here instead of going unchecked.
    ASSERT_EQ(expected.size(), 27u);
    for (const auto &[path, text] : expected)
        EXPECT_EQ(storedSetting(table, Instance, path), text) << path.toStdString();
    EXPECT_EQ(table.shared(FirstSetup), "{}");
}

// The parameter pairs a deployment mode with the value expected for "deleteafterimport".
class DeploymentModeTest : public CoreConfigDbTest, public ::testing::WithParamInterface<std::pair<int, bool>>
{
};

TEST_P(DeploymentModeTest, DeleteAfterImportOnlyWhereTheDatabaseIsNotShared)
{
    // Modes 1 and 3 expect true, just like a missing key, while 2 and 4 expect false.
    const auto [mode, deletes] = GetParam();
    start(mode == 0 ? std::nullopt : std::optional<int>(mode));
    // Only the one key is compared, because the rest of the update default is pinned by the test
    // of all defaults.
    EXPECT_EQ(json(table.shared(Update).toUtf8().constData()).value("deleteafterimport"), deletes);
}

// Mode 0 stands for a configuration without the key.
INSTANTIATE_TEST_SUITE_P(Modes, DeploymentModeTest,
    ::testing::Values(std::pair { 0, true }, std::pair { 1, true }, std::pair { 2, false }, std::pair { 3, true },
        std::pair { 4, false }));

TEST_F(CoreConfigDbTest, EachPathRefusesABadValueWithItsValidatorsAnswer)
{
    // A rule names the certificate "web", so only the core's certificates validator refuses its removal.
    start(std::nullopt,
        R"([{"id": 1, "active": true, "name": "Web", "zone_id": 1, "workflow_id": 1, "allow_cert": true,
            "allow_cert.cert": "web"}])");
    // The common rows are reused except the one for certificates: in the core, the validator that
    // knows the rules answers for that path, so its row is given below.
    std::vector<Refusal> rows;
    for (const Refusal &row : commonRefusals()) {
        if (QLatin1String(row.path) != QLatin1String("/admin/config/certs"))
            rows.push_back(row);
    }
    // Where a value has more than one fault, the row also pins which is reported. The webhook
    // value has a negative retry count, yet the answer names the three missing keys; the email
    // value lacks keys, yet the answer is about the negative port. The health check uses 101, one
    // above its limit of 100.
    rows.insert(rows.end(),
        {
            { "/admin/config/certs", R"({"certs": []})",
                "Error while modifying cert information. Cert is used by rule" },
            { "/admin/config/scanhistory", R"({"cleanuprange": -1})", "Value cannot be negative: cleanuprange" },
            { "/admin/config/quarantine", R"({})", "Missing key: cleanuprange" },
            { "/admin/config/update", R"({"autoupdateperiod": 240})", "Missing key: source" },
            { "/admin/config/updateurl", R"({"updateurl": "x"})", "400 Missing / invalid format update source info" },
            { "/admin/config/scan", R"({"max_queue_per_agent": 3})", "Invalid value: max_queue_per_agent" },
            { "/admin/config/sanitize", R"({"maxage": -1})", "Value cannot be negative: maxage" },
            { "/admin/config/dlp", R"({})", "Missing key: maxage" },
            { "/admin/config/external/actions", R"({})", "Invalid value: name" },
            { "/admin/config/external/scanners", R"({})", "Invalid value: name" },
            { "/admin/config/skip", R"({})", "Missing key: skip" },
            { "/admin/config/cloud", R"({})", "invalid" },
            { "/admin/config/diagnostics", R"({})", "INVALID_PARAMETERS" },
            { "/admin/config/statistic", R"({"reporting": false, "time": "25:00"})", "Invalid value: time" },
            { "/admin/config/email", R"({"port": -1})", "Value cannot be negative: port" },
            { "/admin/config/password", R"({"password_complexity": []})", "Invalid value: password_complexity" },
            { "/admin/config/webhook", R"({"maxretrytime": -1})",
                "Missing keys: delayduration, delayprogression, transfertimeout" },
            { "/admin/config/proxy", R"({})", "Missing enabled field" },
            { "/admin/config/statsetting", R"({"cleanuprange": true})", "Invalid value: cleanuprange" },
            { "/admin/config/file/sync", R"({"timeout": 31})", "Invalid value: timeout" },
            { "/admin/config/healthcheck", R"({"scan_queue": 101})", "The value must be between 0 and 100" },
            { "/admin/config/sandbox", R"({"sandbox_query_freq": 5})", nullptr },
            { "/admin/config/logopdf", R"({"type": "custom"})", nullptr },
        });
    expectRefusals(core.get(), table, Instance, rows);
}

TEST_F(CoreConfigDbTest, FeaturesAreRecordedByTheStoreOnly)
{
    // This store never runs init, so it must have no feature to offer for any type.
    core::CoreConfigDb unset(&storage, audit.get(), data.path());
    // The loop walks the enumeration as numbers, from USER up to PRODUCT.
    for (int type = rest::USER; type <= rest::PRODUCT; ++type)
        EXPECT_EQ(unset.selectConfigFeature(EntityType(type)), nullptr) << "before, type " << type;

    start();
    const auto *rules = qobject_cast<rest::RuleFeature *>(core->selectConfigFeature(rest::RULE));
    ASSERT_NE(rules, nullptr);
    EXPECT_NE(qobject_cast<rest::UserFeature *>(core->selectConfigFeature(rest::USER)), nullptr);
    EXPECT_NE(qobject_cast<rest::RoleFeature *>(core->selectConfigFeature(rest::ROLE)), nullptr);
    // Zones and workflows have no feature object of their own: the rule feature answers for all
    // three types.
    EXPECT_EQ(core->selectConfigFeature(rest::ZONE), rules);
    EXPECT_EQ(core->selectConfigFeature(rest::WORKFLOW), rules);
    EXPECT_NE(qobject_cast<rest::UserDirectoryFeature *>(core->selectConfigFeature(rest::DIRECTORY)), nullptr);
    // Reports and products stay without a feature even after init.
    EXPECT_EQ(core->selectConfigFeature(rest::REPORT), nullptr);
    EXPECT_EQ(core->selectConfigFeature(rest::PRODUCT), nullptr);

    // Had init put the features into the registry it was handed, these lookups would find them.
    EXPECT_EQ(services.get<rest::RoleFeature>(), nullptr);
    EXPECT_EQ(services.get<rest::RuleFeature>(), nullptr);
    EXPECT_EQ(services.get<rest::UserFeature>(), nullptr);
    EXPECT_EQ(services.get<rest::UserDirectoryFeature>(), nullptr);

    // The directory and the administrators role were there when the first user was made.
    ASSERT_GT(QMetaType::fromType<rest::UserDirectoryFeature *>().id(), QMetaType::fromType<rest::UserFeature *>().id())
        << "the feature types did not take their ids in the reverse order";
    // The user's row refers to a directory and a role, so both have to exist before it is added.
    // As the type ids run the other way, a set-up sorted by id would add the user first and fail
    // here.
    EXPECT_EQ(
        featureSetupOrder(), (QStringList { "setup.createSystemDirectory", "setup.upsertAdminRole", "setup.addUser" }));
    // An assertion, because the next lines read the first user.
    ASSERT_EQ(tables.users().size(), 1);
    // A user's roles are stored as text, so the id is turned into text to compare. A role missing
    // at that time could not have given its id.
    EXPECT_EQ(tables.users().first().roles, QString::number(roleId("admin")));
    // Follows the user's directory id into the directory table, which shows that the id points to
    // a real row.
    EXPECT_EQ(directoryTable.row(tables.users().first().directoryId).name, "LOCAL");
}

TEST_F(CoreConfigDbTest, CategoriesAndDefaultRoles)
{
    start();
    const auto *roles = qobject_cast<rest::RoleFeature *>(core->selectConfigFeature(rest::ROLE));
    ASSERT_NE(roles, nullptr);
    QStringList categories;
    // Key, label and group are joined to one text, so a single comparison covers the wording, the
    // grouping and the order of the categories.
    for (const auto &category : roles->setupConfig().permissionCategories)
        categories.append(category.key + "|" + category.label + "|" + category.group);
    EXPECT_EQ(categories,
        (QStringList { "scanlog|Processing history|Dashboard", "statistics|Executive report|Dashboard",
            "quarantine|Quarantine|Dashboard", "updatelog|Update history|Dashboard",
            "configlog|Config history|Dashboard", "rule|Workflow rules|Policies",
            "workflow|Workflow templates|Policies", "zone|Security zones|Policies",
            "agents|System information|Inventory", "engines|Modules|Inventory", "retention|Data retention|Settings",
            "maintain|Maintenance|Settings", "reporting|Reporting|Settings", "users|User management|Settings",
            "update|Update settings|Settings", "scan|Scan settings|Settings",
            "healthcheck|Heath check settings|Settings", "external|External settings|Inventory",
            "skip|Skip by hash settings|Inventory", "cert|Certificates|Inventory",
            "webhook_auth|Webhook authentication settings|Inventory", "fetch|Processing result fetching|API access",
            "download|Download processed file|API access" }));

    // The rights texts below hold %1 for the ordinary categories and %2 for "fetch" and
    // "download", which are open to anyone in every role. The auditor and the help desk get a
    // read-only list for %1 instead of this one.
    const QString rw = R"(["read","write"])";
    const QString any = R"(["anyone"])";
    const struct
    {
        const char *name;
        const char *displayName;
        // The JSON text as stored, with sorted keys. A category the role has no right to is left
        // out, not listed with an empty array.
        QString rights;
    } rows[] = {
        { "admin", "Administrators",
            QString(R"({"agents":%1,"cert":%1,"configlog":%1,"download":%2,"engines":%1,"external":%1,"fetch":%2,)"
                    R"("healthcheck":%1,"maintain":%1,"quarantine":%1,"reporting":%1,"retention":%1,"rule":%1,)"
                    R"("scan":%1,"scanlog":%1,"skip":%1,"statistics":%1,"update":%1,"updatelog":%1,"users":%1,)"
                    R"("webhook_auth":%1,"workflow":%1,"zone":%1})")
                .arg(rw, any) },
        { "security_admin", "Security administrators",
            QString(R"({"agents":%1,"cert":%1,"download":%2,"engines":%1,"external":%1,"fetch":%2,"healthcheck":%1,)"
                    R"("quarantine":%1,"rule":%1,"scan":%1,"scanlog":%1,"skip":%1,"update":%1,"updatelog":%1,)"
                    R"("webhook_auth":%1,"workflow":%1,"zone":%1})")
                .arg(rw, any) },
        { "security_auditor", "Security auditor",
            QString(R"({"agents":%1,"cert":%1,"configlog":%1,"download":%2,"engines":%1,"external":%1,"fetch":%2,)"
                    R"("healthcheck":%1,"quarantine":%1,"retention":%1,"rule":%1,"scan":%1,"scanlog":%1,"skip":%1,)"
                    R"("update":%1,"updatelog":%1,"users":%1,"webhook_auth":%1,"workflow":%1,"zone":%1})")
                .arg(R"(["read"])", any) },
        { "help_desk", "Help desk",
            QString(R"({"agents":%1,"download":%2,"engines":%1,"external":%1,"fetch":%2,"rule":%1,"scan":%1,)"
                    R"("scanlog":%1,"skip":%1,"updatelog":%1,"workflow":%1,"zone":%1})")
                .arg(R"(["read"])", any) },
    };
    // Together with the four rows this rules out an extra role, which the lookups by name would
    // not notice.
    ASSERT_EQ(tables.roles().size(), 4);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Found by name, so the order of the table does not matter in this test.
        const auto stored = tables.role(roleId(row.name));
        EXPECT_EQ(stored.displayName, row.displayName);
        EXPECT_EQ(stored.rights, row.rights);
    }
}

TEST_F(CoreConfigDbTest, ASecondStartChangesNoStoredValue)
{
    // Mode 1 stores "deleteafterimport" as true, whereas mode 4 would give false. If the second
    // start wrote the update default again, the comparison of the shared values would show it.
    start(1);
    QString error;
    // Changes a value through the store, from the default of 672 to 100, so that a default written
    // over a user's choice would be seen.
    ASSERT_TRUE(core->setConfiguration("/admin/config/scanhistory", json(R"({"cleanuprange": 100})"), "", &error))
        << error.toStdString();
    // Written straight into the table, past the store. The value has one of the three keys that
    // the default has, and a restart must neither complete nor replace it.
    table.setShared("/admin/config/sandbox", R"({"sandbox_query_freq":5})");
    // The line above went around the database object, so it is told to drop what it holds for this
    // path.
    database->invalidate("/admin/config/sandbox");
    // Taken after both changes, so the comparison covers the altered values as well as the
    // untouched defaults.
    const auto shared = table.sharedValues();
    const QString ssl = table.privateValue(Instance, "/admin/config/ssl");
    const auto roles = tables.roles().size();
    const auto users = tables.users().size();

    // Another deployment mode and another data directory change no default already taken.
    start(4);
    EXPECT_EQ(table.sharedValues(), shared);
    EXPECT_EQ(table.privateValue(Instance, "/admin/config/ssl"), ssl);
    EXPECT_EQ(tables.roles().size(), roles);
    EXPECT_EQ(tables.users().size(), users);
}

TEST_F(CoreConfigDbTest, AThrowingFirstSetUpLeavesTheMarkerUnwritten)
{
    // The role comes second of the three set-up steps, after the directory and before the user, so
    // the failure strikes in the middle.
    fake().setFailure("setup.upsertAdminRole", -1, "boom");
    EXPECT_THROW(start(), vek::Exception);
    EXPECT_TRUE(table.shared(FirstSetup).isNull());
    EXPECT_FALSE(table.shared(Update).isNull()) << "the defaults come before the features";
    // The user's step comes after the failing one and must not have run.
    EXPECT_TRUE(tables.users().isEmpty());
}

TEST_F(CoreConfigDbTest, WithoutTheConfigurationLoaderNoDefaultIsWritten)
{
    // The steps of start() are repeated by hand, because start() always registers a loader and
    // this test needs a registry without one.
    const auto engine = rulePolicyEngine("[]");
    core = std::make_unique<core::CoreConfigDb>(&storage, audit.get(), data.path());
    services.add(static_cast<rest::ConfigDb *>(core.get()));
    EXPECT_THROW(core->init(&services, engine.get()), vek::Exception);
    // The missing loader has to be noticed before anything is written: neither a default nor a
    // role may be left behind.
    EXPECT_TRUE(table.shared(Update).isNull());
    EXPECT_TRUE(tables.roles().isEmpty());
}

TEST_F(CoreConfigDbTest, ARoleInUseByARuleIsKept)
{
    // Role ids follow the order of creation: the administrators, then the three default roles.
    start(std::nullopt, "[" + ruleItem(1, R"(["4"])", "[]") + "]", true);
    // The rule text had to name the id before the role existed. This makes sure that "help_desk"
    // really received 4, since otherwise the refusal below would concern another role.
    ASSERT_EQ(roleId("help_desk"), 4u);
    auto *roles = core->selectConfigFeature(rest::ROLE);
    QString error;
    // A refusal is reported by the return value, with the reason left in `error` as JSON text.
    EXPECT_FALSE(roles->remove(&error, rest::ROLE, 4, QString()));
    EXPECT_EQ(error,
        R"({"error_code": 400, "error": "Failed to delete the user role, still being used in workflow configuration"})");
    // Another default role, which no rule names, can be removed. So it is the use by a rule that
    // protects a role, not its being one of the defaults.
    EXPECT_TRUE(roles->remove(&error, rest::ROLE, roleId("security_auditor"), QString())) << error.toStdString();
}

TEST(RoleUsageCheckTest, ARoleIsInUseWhenARuleNamesItsId)
{
    // The role looked for has id 1. It counts as used when the scan list holds "1" or a result
    // entry has it under "role", as text or as a number. Ids are compared whole, so "10" does not
    // match, and an id under "user" does not count. Later rules and later entries are searched
    // too.
    const struct
    {
        const char *name;
        QStringList rules;
        bool unused; // of the role with id 1
    } rows[] = {
        { "no rules", {}, true },
        { "allowed to scan", { ruleItem(1, R"(["2", "1"])", "[]") }, false },
        { "\"10\" is not \"1\"", { ruleItem(1, R"(["10"])", R"([{"role": "10"}])") }, true },
        { "result access by text", { ruleItem(1, "[]", R"([{"role": "1"}])") }, false },
        { "result access by number", { ruleItem(1, "[]", R"([{"role": 1}])") }, false },
        { "in a later rule", { ruleItem(1, "[]", "[]"), ruleItem(2, "[]", R"([{"x": 1}, {"role": "1"}])") }, false },
        { "a result entry without a role", { ruleItem(1, "[]", R"([{"user": "1"}])") }, true },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The items are joined into one JSON array, so a row without rules gives "[]".
        const auto engine = rulePolicyEngine(("[" + row.rules.join(",") + "]").toUtf8().constData(), true);
        rest::RuleFeature rules(nullptr, engine.get());
        // Makes sure the policy accepted every item. A rule dropped on loading would let the rows
        // that expect an unused role pass without testing anything.
        ASSERT_EQ(rules.rules().size(), row.rules.size());
        rest::Role role;
        role.id = 1;
        // The call returns a predicate over the rule feature, which is then applied to the role;
        // true means that no rule uses it.
        EXPECT_EQ(core::roleUsageCheck(&rules)(role), row.unused);
    }
}

} // namespace
} // namespace vek::test
