/*
 * Runs the ignition processor against small ignition files and compares everything a run leaves
 * behind: log ids, stored settings, users, imports and the migration flag. The fixture puts the
 * store, schema engine, workflow factory and runtime state into one registry, which the processor
 * receives together with the file's path. Each table row prepares the directory, then the log
 * recorder is cleared and the processor runs, so only that run's records count. Separate tests
 * look closely at the created administrator, at a file replaced between construction and
 * processing, and at the set of accepted keys.
 */
#include "../../common/rest/identityfixture.h"
#include "../../common/rest/policyschema.h"
#include "common/base/exception.h"
#include "common/base/globalasset.h"
#include "common/base/vekevent.h"
#include "common/schemaconfig/schemaconfig.h"
#include "common/workflow/baseworkflowblock.h"
#include "common/workflow/evaluationpool.h"
#include "common/workflow/workflowcontext.h"
#include "common/workflow/workflowfactory.h"
#include "core/settings/ignitionprocessor.h"
#include "fakes/memoryworkflowloader.h"
#include "fifo.h"
#include "inifile.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <functional>
#include <vector>

#include <sys/stat.h>

namespace {

using namespace vek;
using Entries = std::vector<std::pair<QString, QString>>;

const QString FirstStartPage = QStringLiteral("/admin/firststartpage");
const QString WelcomeWizard = QStringLiteral("/admin/welcome_wizard");
const QString SessionCookie = QStringLiteral("/admin/config/sessioncookie");
const QString PackageWorkflow = QStringLiteral("/test/importpackage.workflow");

// JSON text makes stored settings comparable as one string. Keys come out sorted, so the insertion
// order does not matter: version 2 and finished false always give {"finished":false,"version":2}.
QString compact(const QVariantMap &map)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact));
}

// EXPECT is used because ASSERT cannot return from a function with a result. After a failed open
// there is nothing to read, and the caller gets an empty map.
QVariantMap readJson(const QString &path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return QJsonDocument::fromJson(file.readAll()).object().toVariantMap();
}

// What the package import workflow of these tests saw, and what it answers.
struct PackageImports
{
    bool succeed = true;
    // One entry per run of the block, so an empty list proves that the workflow never reached it.
    QStringList calls; // "file path|file name|password"
};

// Stands in for the host's package import: records the request headers and answers as told.
class ImportPackageBlock : public workflow::BaseWorkflowBlock
{
public:
    // The block only borrows the imports object. The fixture owns it, so a test can read the calls
    // after the block is gone.
    ImportPackageBlock(workflow::WorkflowContext *context, PackageImports *imports)
        : BaseWorkflowBlock(context)
        , m_imports(imports)
    {
    }

protected:
    bool execute() override
    {
        const QVariantMap &variables = context()->variables();
        // Joined in a fixed order so that a row can state a call as one string, such as
        // "/abs/settings.zip|settings.zip|pw". A header that was not set shows up as an empty
        // part.
        m_imports->calls.append(QStringList { variables.value("_internal.header.filepath").toString(),
            variables.value("_internal.header.filename").toString(),
            variables.value("_internal.header.password").toString() }
                                    .join('|'));
        // This text is expected again in the errorMessage field of record 5116, while the reason
        // in record 3370 names only the import path.
        if (!m_imports->succeed)
            context()->setVariable("errorMessage", "wrong password");
        // The run's last block result is the workflow's result.
        return m_imports->succeed;
    }

private:
    PackageImports *m_imports;
};

// The store with the identity features over the fake "dbpg", the schema engine over the small policy
// schema, a workflow factory with the package import workflow (when wanted) and the runtime state; the
// ignition file lies in a private directory of its own.
class IgnitionFixture : public test::IdentityFixture
{
public:
    using IdentityFixture::data;
    using IdentityFixture::users;
    using StoreFixture::registry;
    using StoreFixture::store;

    void SetUp() override
    {
        IdentityFixture::SetUp();
        store->registerCommonKeys(&manager);
        store->firstSetup({ rest::ConfigDb::featureEntry(directories.get()), rest::ConfigDb::featureEntry(roles.get()),
            rest::ConfigDb::featureEntry(users.get()) });

        engine = std::make_unique<schemaconfig::SchemaConfig>(
            test::testPolicySchema(), readJson(VEK_SCHEMACONFIG_TEST_DATA "/default.json"), nullptr);
        // The direct connection runs the lambda inside the emit, so the success flag is written
        // through the emitter's pointer before the emitter goes on. The connection has to exist
        // before the default configuration is loaded, because that load already stores a document.
        QObject::connect(
            engine.get(), &schemaconfig::SchemaConfig::newConfiguration_signal, engine.get(),
            [this](const QString &document, bool *success, bool) {
                storedDocuments.append(document);
                *success = true;
            },
            Qt::DirectConnection);
        engine->loadDefaultConfig_slot();
        ASSERT_TRUE(engine->isLoaded());
        registry.add(engine.get());

        loader = QSharedPointer<test::MemoryWorkflowLoader>::create();
        // The start block has no transition, so it is also the last block and its result decides
        // the whole workflow.
        loader->add(PackageWorkflow, R"({"triggers": {"internal": "IMPORT_CONFIG_IGNITION"},
            "blocks": {"start": {"type": "ImportPackage", "transition": {}}}})");
        blocks.insert(
            "ImportPackage", [this](workflow::WorkflowContext *c) { return new ImportPackageBlock(c, &imports); });
        registry.add(&pool);
        // Comes after the loader and the block type are in place, because the factory is built
        // from both.
        setImportWorkflow(true);

        // Confirmed starts as false, so a true value after the run can only come from the
        // processor handling skip_startup_pages.
        GlobalAsset::MigrationStatus migration;
        migration.state = 3;
        migration.percentage = 100;
        migration.confirmed = false;
        asset.setMigrationStatus(migration);
        registry.add(&asset);

        // Only the directory is made here. A scenario that writes nothing therefore runs without
        // an ignition file.
        ignitionDir = data.mkdir("install");
        ignitionPath = ignitionDir + "/ignition.ini";
    }
    // The store's first set-up records the features, where the processor finds them.
    void recordFeatures() override { }
    void TearDown() override
    {
        // The factory goes first, so that it does not outlive the parts the base fixture takes
        // down.
        factory.reset();
        IdentityFixture::TearDown();
    }

    // Builds a new factory with or without the trigger for the package import and registers it in
    // place of the former one. Tests may call it again after SetUp.
    void setImportWorkflow(bool present)
    {
        QMap<QString, QString> triggers;
        if (present)
            triggers.insert(event::ImportConfigIgnition, PackageWorkflow);
        // The assignment destroys the former factory, so the new one must be registered right
        // away, before anything looks a factory up.
        factory = std::make_unique<workflow::WorkflowFactory>(
            &registry, &blocks, loader, QStringList(), triggers, QMap<int, QStringList>());
        registry.add(factory.get());
    }

    // The ignition file, private to the process user whatever the umask.
    void writeIgnition(const Entries &entries, mode_t mode = 0600)
    {
        // The chmod is needed because a umask would quietly change the mode at creation: with
        // umask 022, a file created as 0620 ends up as 0600, and the refusal scenarios would test
        // a private file.
        data.writeFile("install/ignition.ini", test::iniText(entries));
        ASSERT_EQ(::chmod(QFile::encodeName(ignitionPath).constData(), mode), 0);
    }

    // Makes a new processor for each call, so a second call behaves like another program start
    // with the same file.
    void process() { core::IgnitionProcessor(ignitionPath, &registry).process(); }

    // Ids of the ignition records since the last clear, in order.
    QList<quint64> ignitionLog()
    {
        EXPECT_TRUE(recorder->settle());
        QList<quint64> ids;
        for (const auto &record : recorder->records()) {
            // Other components log during a run too. Filtering by category keeps their records out
            // of the compared sequence.
            if (record->category == "common.ignition")
                ids.append(record->msgid);
        }
        return ids;
    }

    // Names of the users in use.
    QStringList activeUsers() const
    {
        // Removed users stay in the table with a flag, so they have to be skipped here for a
        // deleted wizard user to disappear from the result.
        QStringList names;
        for (const auto &user : tables.users()) {
            if (!user.removed)
                names.append(user.name);
        }
        return names;
    }

    // The settings level of each policy document stored after the start.
    QStringList jsonImports() const
    {
        // Index 0 is the default configuration stored by SetUp, so counting starts at 1. The level
        // is read as text, so 3 becomes "3", and a document without a level still adds an empty
        // entry instead of vanishing.
        QStringList levels;
        for (qsizetype i = 1; i < storedDocuments.size(); ++i) {
            const QVariantMap document = QJsonDocument::fromJson(storedDocuments[i].toUtf8()).object().toVariantMap();
            levels.append(document.value("config")
                              .toMap()
                              .value("policy.settings.general")
                              .toMap()
                              .value("values")
                              .toMap()
                              .value("level")
                              .toString());
        }
        return levels;
    }

    // A document the policy schema accepts, differing from the default in its settings level.
    void writePolicy(const QString &name, int level)
    {
        // The nested maps are copies, so a change to the level must be put back from the inside
        // out: values into settings, settings into config, config into the document. Leaving out
        // one insert would write the default level.
        QVariantMap document = readJson(VEK_SCHEMACONFIG_TEST_DATA "/default.json");
        QVariantMap config = document.value("config").toMap();
        QVariantMap settings = config.value("policy.settings.general").toMap();
        QVariantMap values = settings.value("values").toMap();
        values.insert("level", level);
        settings.insert("values", values);
        config.insert("policy.settings.general", settings);
        document.insert("config", config);
        data.writeFile("install/" + name, compact(document).toUtf8());
    }

    std::unique_ptr<schemaconfig::SchemaConfig> engine;
    // Filled by the lambda connected in SetUp, oldest first, with the default configuration at the
    // front.
    QStringList storedDocuments;
    QSharedPointer<test::MemoryWorkflowLoader> loader;
    // The factory keeps using this registry by address, so it is a fixture member and not a local
    // of SetUp.
    workflow::BlockRegistry blocks;
    workflow::EvaluationPool pool { 1 };
    std::unique_ptr<workflow::WorkflowFactory> factory;
    PackageImports imports;
    GlobalAsset asset;
    QString ignitionDir;
    QString ignitionPath;
    // Lets go a run that waits on a FIFO named by the ignition file.
    std::unique_ptr<test::Fifo> fifo;
};

// A complete set of user keys. The API key is present but empty, which must not make the user
// input invalid.
const Entries Alice { { "user/name", "alice" }, { "user/password", "Secret-Pass-1" },
    { "user/email", "alice@example.org" }, { "user/apikey", "" } };

// Takes the first list by value, so shared constants such as Alice stay unchanged. Scenarios pass
// their own keys first and Alice's after them.
Entries with(Entries entries, const Entries &more)
{
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
}

// The first start page when a run stops before recording the skip choice: the skip_startup_pages
// key is absent altogether, as after a refused or invalid file.
const QString Untouched = QStringLiteral(R"({"finished":false,"version":2})");
// Here the key is present with false, which proves that the run got as far as writing the page
// even though nothing was skipped.
const QString NotSkipped = QStringLiteral(R"({"finished":false,"skip_startup_pages":false,"version":2})");
// Skipping also marks the page as finished, so both values change together.
const QString Skipped = QStringLiteral(R"({"finished":true,"skip_startup_pages":true,"version":2})");
// The welcome wizard stays open whenever a run ends without a new administrator or an imported
// package.
const QString Open = QStringLiteral(R"({"finished":false})");
const QString Closed = QStringLiteral(R"({"finished":true})");

// One scenario: how to prepare the fixture, and the complete state expected after the run. Fields
// left empty are compared too, so they assert that nothing happened.
struct Row
{
    const char *name;
    std::function<void(IgnitionFixture &)> prepare;
    // The whole sequence is compared, so an additional, absent or reordered record fails the
    // scenario.
    QList<quint64> log;
    QString reason; // of ERROR 3370, with %dir% for the ignition file's directory
    QString firstStartPage;
    QString wizard;
    QString sameSite;
    QStringList users;
    QStringList imports; // policy settings levels stored, then package import calls
    bool migrationConfirmed = false;
    QString packageFailure {}; // fields of INFO 5116
};

// GoogleTest finds this overload by argument lookup and prints the scenario's name in failure
// messages instead of the raw bytes of the row.
void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

class IgnitionScenario : public IgnitionFixture, public ::testing::WithParamInterface<Row>
{
};

TEST_P(IgnitionScenario, Run)
{
    const Row &row = GetParam();
    if (row.prepare)
        row.prepare(*this);
    // Cleared only after prepare, because prepare may log as well: secondStart already runs the
    // processor once there.
    ASSERT_TRUE(recorder->settle());
    recorder->clear();

    // Opening a FIFO for reading normally waits for a writer. The run is therefore watched, and
    // passes only if the processor refuses the FIFO without waiting on it.
    if (fifo)
        EXPECT_TRUE(test::returnsWithoutWaiting([this] { process(); }, { fifo.get() }));
    else
        process();

    EXPECT_EQ(ignitionLog(), row.log);
    // An empty reason expects no 3370 record at all. Otherwise there must be exactly one, for
    // example "reason=failed to open import file, " followed by the real directory and
    // "/policies/none.json".
    QStringList reasons;
    if (!row.reason.isEmpty())
        reasons.append("reason=" + QString(row.reason).replace("%dir%", ignitionDir));
    EXPECT_EQ(loggedFields(3370), reasons);
    EXPECT_EQ(compact(store->getConfiguration(FirstStartPage)), row.firstStartPage);
    EXPECT_EQ(compact(store->getConfiguration(WelcomeWizard)), row.wizard);
    EXPECT_EQ(store->getConfiguration(SessionCookie).value("samesite").toString(), row.sameSite);
    EXPECT_EQ(activeUsers(), row.users);
    // Policy levels come first and package calls after them, so one list shows both which kind of
    // import ran and that the other did not. The row's list is copied because replaceInStrings
    // changes it in place and the row is const.
    EXPECT_EQ(jsonImports() + imports.calls, QStringList(row.imports).replaceInStrings("%dir%", ignitionDir));
    EXPECT_EQ(asset.migrationStatus().confirmed, row.migrationConfirmed);
    EXPECT_EQ(loggedFields(5116).join(','), QString(row.packageFailure).replace("%dir%", ignitionDir));
}

// Writes with the default mode 0600, so these scenarios get past the permission check and test
// what comes after it.
void file(IgnitionFixture &f, const Entries &entries)
{
    f.writeIgnition(entries);
}

// Every log starts with 3369. It ends with 3372 when the run created the user or imported the
// package, and with 4809 in all other cases, so the last id tells at once which way a scenario
// went.
const Row Rows[] = {
    { "noFile", {}, { 3369, 3371, 4809 }, "", Untouched, Open, "Lax", { "svwelcomewizard" }, {} },
    { "eulaMissing", [](auto &f) { file(f, Alice); }, { 3369, 3370, 4809 },
        "ignition file invalid, Required key missing from config: eula", Untouched, Open, "Lax", { "svwelcomewizard" },
        {} },
    { "eulaEmpty",
        [](auto &f) {
            // An empty eula is told apart from a missing one: the key exists, and the reason
            // changes from "Required key missing" to "eula is empty".
            file(f, with({ { "eula", "" } }, Alice));
        },
        { 3369, 3370, 4809 }, "ignition file invalid, eula is empty", Untouched, Open, "Lax", { "svwelcomewizard" },
        {} },
    { "eulaFalse",
        [](auto &f) {
            // The skip choice is applied before the eula is judged. The page ends up skipped and
            // the migration confirmed although the run then stops, creates no user and keeps the
            // wizard open.
            file(f, with({ { "eula", "false" }, { "internal/skip_startup_pages", "true" } }, Alice));
        },
        { 3369, 3374, 3370, 4809 }, "eula not accepted", Skipped, Open, "Lax", { "svwelcomewizard" }, {}, true },
    { "unknownKey",
        [](auto &f) {
            // One unknown key rejects the whole file. The accepted eula and the valid user keys
            // beside it have no effect, and the first start page is not written.
            file(f, with({ { "eula", "true" }, { "user/nickname", "al" } }, Alice));
        },
        { 3369, 3370, 4809 }, "ignition file invalid, Unknown keys in config: user/nickname", Untouched, Open, "Lax",
        { "svwelcomewizard" }, {} },
    { "jsonImportRelativeToTheFile",
        [](auto &f) {
            // Level 3 comes back as "3" in the expected imports, which shows that this document
            // reached the schema engine.
            f.writePolicy("policies/first.json", 3);
            // The import path is relative to the ignition file's directory, not to the working
            // directory. The eula value "1" counts as accepted, just like "true".
            file(f,
                with({ { "eula", "1" }, { "config/import", "policies/first.json" },
                         { "security/session_cookie_samesite", "Strict" } },
                    Alice));
        },
        { 3369, 3374, 3375, 3377, 3376, 3372 }, "", NotSkipped, Closed, "Strict", { "alice" }, { "3" } },
    { "jsonImportMissing",
        [](auto &f) {
            // The import comes before the user is created, so a failed import leaves alice
            // uncreated and the wizard user in place.
            file(f, with({ { "eula", "true" }, { "config/import", "policies/none.json" } }, Alice));
        },
        { 3369, 3374, 3375, 3370, 4809 }, "failed to open import file, %dir%/policies/none.json", NotSkipped, Open,
        "Lax", { "svwelcomewizard" }, {} },
    { "jsonImportFifoRefused",
        [](auto &f) {
            f.fifo = std::make_unique<test::Fifo>(f.ignitionDir + "/policy.fifo");
            file(f, with({ { "eula", "true" }, { "config/import", "policy.fifo" } }, Alice));
        },
        { 3369, 3374, 3375, 3370, 4809 }, "import file refused, %dir%/policy.fifo: not a regular file", NotSkipped,
        Open, "Lax", { "svwelcomewizard" }, {} },
    { "jsonImportDeviceRefused",
        [](auto &f) {
            // An absolute path is used as it stands. Reading /dev/zero never reaches an end, so
            // the file type has to be checked before the content is read.
            file(f, with({ { "eula", "true" }, { "config/import", "/dev/zero" } }, Alice));
        },
        { 3369, 3374, 3375, 3370, 4809 }, "import file refused, /dev/zero: not a regular file", NotSkipped, Open, "Lax",
        { "svwelcomewizard" }, {} },
    { "jsonImportTooLargeRefused",
        [](auto &f) {
            // A valid document, with blanks after it past the bound.
            f.writePolicy("large.json", 3);
            QFile policy(f.ignitionDir + "/large.json");
            ASSERT_TRUE(policy.open(QIODevice::Append));
            // The blanks alone fill the bound, so the document in front of them pushes the file
            // over it. Blanks after a JSON document are allowed, which leaves the size as the only
            // ground for refusal.
            ASSERT_TRUE(policy.write(QByteArray(core::IgnitionProcessor::ImportFileMaxBytes, ' ')) > 0);
            // Closing flushes the buffered data, so the processor sees the full size.
            policy.close();
            file(f, with({ { "eula", "true" }, { "config/import", "large.json" } }, Alice));
        },
        { 3369, 3374, 3375, 3370, 4809 },
        QString("import file refused, %dir%/large.json: larger than %1 bytes")
            .arg(core::IgnitionProcessor::ImportFileMaxBytes),
        NotSkipped, Open, "Lax", { "svwelcomewizard" }, {} },
    { "jsonImportGroupWritableRefused",
        [](auto &f) {
            f.writePolicy("policy.json", 3);
            // Only the import file is writable by the group; the ignition file keeps 0600. The
            // refusal therefore comes at the import step, after 3374 and 3375, and not at the
            // start.
            ASSERT_EQ(::chmod(QFile::encodeName(f.ignitionDir + "/policy.json").constData(), 0620), 0);
            file(f, with({ { "eula", "true" }, { "config/import", "policy.json" } }, Alice));
        },
        { 3369, 3374, 3375, 3370, 4809 }, "import file refused, %dir%/policy.json: writable by group or others",
        NotSkipped, Open, "Lax", { "svwelcomewizard" }, {} },
    { "packageImported",
        [](auto &f) {
            // No archive is written, because the block only records what it is given. The imported
            // package takes the place of user creation: the wizard user goes and alice is not
            // created, so the expected user list is empty.
            file(f,
                with({ { "eula", "true" }, { "config/import", "pkg/settings.zip" }, { "config/import_password", "pw" },
                         { "internal/skip_startup_pages", "true" } },
                    Alice));
        },
        { 3369, 3374, 3375, 5115, 3372 }, "", Skipped, Closed, "Lax", {}, { "%dir%/pkg/settings.zip|settings.zip|pw" },
        true },
    { "packageImportedWithoutWizardUser",
        [](auto &f) {
            // The wizard user is dealt with before the run, so the processor finds none to remove.
            // The import must still succeed and close the wizard.
            f.users->changeUserState(f.users->getUserIdByName("svwelcomewizard"));
            file(f,
                { { "eula", "true" }, { "config/import", "/abs/settings.zip" }, { "config/import_password", "pw" } });
        },
        { 3369, 3374, 3375, 5115, 3372 }, "", NotSkipped, Closed, "Lax", {}, { "/abs/settings.zip|settings.zip|pw" } },
    { "packageRefused",
        [](auto &f) {
            // The workflow runs and answers false, so the call is recorded but the wizard and its
            // user stay as they were.
            f.imports.succeed = false;
            file(f,
                with({ { "eula", "true" }, { "config/import", "p.zip" }, { "config/import_password", "x" } }, Alice));
        },
        { 3369, 3374, 3375, 5116, 3370, 4809 }, "Failed import file, %dir%/p.zip", NotSkipped, Open, "Lax",
        { "svwelcomewizard" }, { "%dir%/p.zip|p.zip|x" }, false,
        "schemaImportPath=%dir%/p.zip|errorMessage=wrong password" },
    { "packageWithoutWorkflow",
        [](auto &f) {
            // Without the trigger no block runs, so the list of calls stays empty and the error
            // message comes from the lookup instead of the block.
            f.setImportWorkflow(false);
            file(f,
                with({ { "eula", "true" }, { "config/import", "p.zip" }, { "config/import_password", "x" } }, Alice));
        },
        { 3369, 3374, 3375, 5116, 3370, 4809 }, "Failed import file, %dir%/p.zip", NotSkipped, Open, "Lax",
        { "svwelcomewizard" }, {}, false,
        "schemaImportPath=%dir%/p.zip|errorMessage=No workflow answers IMPORT_CONFIG_IGNITION" },
    { "secondStart",
        [](auto &f) {
            // The first run creates alice and closes the wizard. The second run must notice this
            // and stop with 3371, without importing or creating anything.
            file(f, with({ { "eula", "true" } }, Alice));
            f.process();
            // Puts the page back to a value without the skip key, so that the expected NotSkipped
            // can only have been written by the second run.
            f.store->setConfiguration(FirstStartPage, { { "finished", false }, { "version", 2 } }, QString(), nullptr);
        },
        { 3369, 3374, 3371, 4809 }, "", NotSkipped, Closed, "Lax", { "alice" }, {} },
    { "allUserKeysEmpty",
        [](auto &f) {
            // User keys that are all empty mean that no user was asked for. This logs 4035 without
            // an error, unlike a partly filled set, which is invalid.
            file(f,
                { { "eula", "true" }, { "user/name", "" }, { "user/password", "" }, { "user/email", "" },
                    { "user/apikey", "" } });
        },
        { 3369, 3374, 3375, 4035, 4809 }, "", NotSkipped, Open, "Lax", { "svwelcomewizard" }, {} },
    { "passwordWithoutName",
        [](auto &f) {
            // A single filled user key is enough to demand a complete set, so the run fails
            // instead of ignoring the password.
            file(f, { { "eula", "true" }, { "user/password", "Secret-Pass-1" } });
        },
        { 3369, 3374, 3375, 3370, 4809 }, "user input is invalid", NotSkipped, Open, "Lax", { "svwelcomewizard" }, {} },
    { "nameWithoutEmail",
        [](auto &f) {
            file(f, { { "eula", "true" }, { "user/name", "alice" }, { "user/password", "Secret-Pass-1" } });
        },
        { 3369, 3374, 3375, 3370, 4809 }, "user input is invalid", NotSkipped, Open, "Lax", { "svwelcomewizard" }, {} },
    { "emptySameSiteAfterCreatedUser",
        [](auto &f) {
            // The cookie setting is handled after the user is created: 3376 comes before the
            // error, the run still ends with 3372, and the cookie keeps "Lax".
            file(f, with({ { "eula", "true" }, { "security/session_cookie_samesite", "" } }, Alice));
        },
        { 3369, 3374, 3375, 3376, 3370, 3372 }, "Invalid value for security/session_cookie_samesite", NotSkipped,
        Closed, "Lax", { "alice" }, {} },
    { "skipWithoutRuntimeState",
        [](auto &f) {
            // Replaces the runtime state with null. The template keyword is needed because f has a
            // deduced type here; without it the angle bracket would be read as a comparison.
            f.registry.template add<GlobalAsset>(nullptr);
            file(f, with({ { "eula", "true" }, { "internal/skip_startup_pages", "yes" } }, Alice));
        },
        { 3369, 3374, 3370, 4809 }, "Can not get Migration status", Untouched, Open, "Lax", { "svwelcomewizard" }, {} },
    { "groupWritableFileRefused",
        [](auto &f) {
            // The mode is judged before the content is used, so a file with entirely valid keys is
            // still refused and 3374 is never logged.
            f.writeIgnition(with({ { "eula", "true" } }, Alice), 0620);
        },
        { 3369, 3370, 4809 }, "ignition file refused, writable by group or others", Untouched, Open, "Lax",
        { "svwelcomewizard" }, {} },
    { "othersWritableFileRefused",
        [](auto &f) {
            f.writeIgnition(with({ { "eula", "true" } }, Alice), 0602);
        },
        { 3369, 3370, 4809 }, "ignition file refused, writable by group or others", Untouched, Open, "Lax",
        { "svwelcomewizard" }, {} },
    { "symbolicLinkRefused",
        [](auto &f) {
            // The target is private and its content valid, so the link itself is the only thing
            // left to refuse.
            const QString target
                = f.data.writeFile("elsewhere.ini", test::iniText(with({ { "eula", "true" } }, Alice)));
            ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0600), 0);
            // Creating a link fails if the name is taken, which is why this scenario does not
            // write an ignition file first.
            ASSERT_TRUE(QFile::link(target, f.ignitionPath));
        },
        { 3369, 3370, 4809 }, "ignition file refused, not a regular file", Untouched, Open, "Lax",
        { "svwelcomewizard" }, {} },
    { "directoryRefused", [](auto &f) { ASSERT_TRUE(QDir().mkpath(f.ignitionPath)); }, { 3369, 3370, 4809 },
        "ignition file refused, not a regular file", Untouched, Open, "Lax", { "svwelcomewizard" }, {} },
};

// Row names become part of the test names, so they must be unique and may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Ignition, IgnitionScenario, ::testing::ValuesIn(Rows), [](const auto &info) { return info.param.name; });

class IgnitionUser : public IgnitionFixture
{
};

TEST_F(IgnitionUser, LocalAdministratorFromTheUserKeys)
{
    writeIgnition(with({ { "eula", "true" } }, Alice));
    process();

    // Kept in a local list so that both iterators below belong to the same container.
    const QList<test::FakeSetupTables::UserRow> rows = tables.users();
    const auto alice = std::find_if(rows.cbegin(), rows.cend(), [](const auto &r) { return r.name == "alice"; });
    ASSERT_NE(alice, rows.cend());
    // The file has no key for a display name, so the user name is used for it.
    EXPECT_EQ(alice->displayName, "alice");
    EXPECT_EQ(alice->directoryId, 1u);
    EXPECT_EQ(alice->roles, "1");
    EXPECT_EQ(alice->apiKey, "") << "an empty API key stays empty";
    const rest::User user = users->getUserById(alice->id);
    EXPECT_EQ(user.details.value("email"), "alice@example.org");
    // Checked through the users feature, because that shows the password works for a login check
    // whatever form it is stored in.
    EXPECT_TRUE(users->verifyPassword(user, "Secret-Pass-1"));
}

// A processor made while the file could still be changed by others uses none of what it held then: neither
// its administrator nor its package import.
TEST_F(IgnitionUser, ContentFromBeforeTheFileWasTrustedIsNotUsed)
{
    writeIgnition(
        { { "eula", "true" }, { "config/import", "p.zip" }, { "config/import_password", "x" },
            { "user/name", "mallory" }, { "user/password", "Secret-Pass-1" }, { "user/email", "mallory@example.org" } },
        0620);
    // The processor is constructed while the file is still writable by the group and names another
    // user and a package.
    core::IgnitionProcessor processor(ignitionPath, &registry);
    // Replaces the content and makes the file private before process runs. Settings kept from
    // construction would show up as a user named mallory or a recorded package call.
    writeIgnition(with({ { "eula", "true" } }, Alice));

    processor.process();

    EXPECT_EQ(activeUsers(), QStringList { "alice" });
    EXPECT_EQ(imports.calls, QStringList());
}

TEST(IgnitionConfigValidator, AcceptsEveryKeyTheInstallerWrites)
{
    const test::TempDir dir;
    // The eula gets a real value, as it must not be empty; the other keys just get "x". Even ports
    // pass with that, so the validator judges the key names and not the types of their values.
    Entries entries { { "eula", "true" } };
    for (const char *key : { "config/import", "config/import_password", "internal/skip_startup_pages",
             "security/session_cookie_samesite", "user/name", "user/password", "user/email", "user/apikey",
             "dbserver/type", "dbserver/host", "dbserver/port", "dbserver/dbname", "dbserver/user", "dbserver/password",
             "dbserver/private_username", "dbserver/private_password", "dbserver/current_host", "global/instance_name",
             "global/storage_path", "global/dbmode", "internal/skip_upgrade_scan_data", "internal/deploymentid_prefix",
             "cache/host", "cache/port", "cache/password", "nas/host", "nas/port", "nas/worker_count", "broker/host",
             "broker/port", "broker/user", "broker/password" })
        entries.emplace_back(key, "x");
    // The 32 listed keys plus the eula make 33. The count catches a key dropped from the list by
    // accident, which the validation below would not notice.
    ASSERT_EQ(entries.size(), 33u);
    QSettings settings(dir.writeFile("all.ini", test::iniText(entries)), QSettings::IniFormat);
    EXPECT_NO_THROW(core::IgnitionConfigValidator(&settings).validate());

    // A single key beyond the accepted set is enough for the exception. It goes into a file of its
    // own, apart from the one already open through the first QSettings object.
    entries.emplace_back("global/restport", "1");
    QSettings withUnknown(dir.writeFile("more.ini", test::iniText(entries)), QSettings::IniFormat);
    EXPECT_THROW(core::IgnitionConfigValidator(&withUnknown).validate(), UnknownKeyException);
}

} // namespace
