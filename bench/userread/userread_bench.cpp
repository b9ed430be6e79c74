// UserFeature::getUserById with the user's directory, three roles and the policy schema in place:
//   BM_LocalUser       (a) a local user holding three roles
//   BM_SamlUser        (c) the same roles, a SAML user whose directory holds a 2 KB private key
//   BM_WithManagement  (b) the local user of (a) while a user "SYSTEM/management" exists
// Each is followed by its floor: the named commands of that read (the user, its directory, one rights row
// per role, the "SYSTEM/management" look-up with the directory of each row it finds) sent through
// DbPrivate::invoke to the same fake, with the same arguments. A read should cost little more than its
// commands: neither the schema nor the directory's secrets may be worked out again on every read.
// Before the runs it prints the named commands one read sends. BM_SamlDirectoryDecrypted shows what reading
// the directory with its secrets would add to every read of a SAML user.

#include "common/base/extensionmanager.h"
#include "common/base/serviceregistry.h"
#include "common/rest/baseconfig.h"
#include "common/rest/configdb.h"
#include "common/rest/policyschema.h"
#include "common/rest/rolefeature.h"
#include "common/rest/userdirectoryfeature.h"
#include "common/rest/userfeature.h"
#include "common/schemaconfig/schemaconfig.h"
#include "fakes/fakedbpg.h"
#include "fakes/fakesettingstable.h"
#include "fakes/fakesetupdirectories.h"
#include "fakes/fakesetuptables.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

namespace {

using vek::rest::RoleFeature;
using vek::rest::UserFeature;
using vek::test::FakeDbpg;
using vek::test::FakeSetupTables;

RoleFeature::SetupConfig roleSetup()
{
    RoleFeature::SetupConfig config;
    for (const char *key : { "scanlog", "fetch", "download", "users", "rule", "workflow", "settings" })
        config.permissionCategories.append({ key, key, "Group" });
    return config;
}

// A stored private key as a directory row carries it: the Base64 text of 2 KB of ciphertext.
QString storedPrivateKey()
{
    QByteArray bytes(2048, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    return QString::fromLatin1(bytes.toBase64());
}

struct Setup
{
    Setup()
        : engine(vek::test::testPolicySchema(), QVariantMap(), nullptr)
        , roles(&registry, roleSetup())
        , directories(&registry, dataDirectory.path())
        , users(&registry)
    {
        FakeDbpg &fake = FakeDbpg::instance();
        fake.reset();
        fake.setRecordCalls(false);
        tables.install(fake);
        directoryTable.install(fake);
        settingsTable.install(fake);
        manager.addModule("dbpg", FakeDbpg::libraryPath());
        manager.setup({ { "dbpg", QVariantMap() } });
        roles.init(&manager);
        users.init(&manager);
        floor.init(&manager);
        settings.init(&manager);
        // Keys the directory feature's cipher (and makes the two default directories).
        directories.firstSetup(&manager, &settings, nullptr);
        storage.registry = &registry;
        registry.add(&store);
        registry.add(&roles);
        registry.add(&directories);
        registry.add(&users);
        registry.add(&engine);

        localDirectory = directoryTable.addRow({ 0, "LOCAL", "Local", 1, true, R"({"lockout_attempts":3})" });
        systemDirectory = directoryTable.addRow({ 0, "SYSTEM", "Local", 1, true, "{}" });
        samlDirectory = directoryTable.addRow({ 0, "SSO", "Security Assertion Markup Language (SAML)", 1, true,
            QStringLiteral(R"({"sp":{"entity_id":"urn:sp","login_url":"aHR0cHM6Ly9sb2dpbg==","private_key":"%1"},)"
                           R"("idp":{"entity_id":"urn:idp"}})")
                .arg(storedPrivateKey()) });
        roleIds = QStringList {
            QString::number(tables.addRoleRow({ 0, "a", "A", 1, R"({"rule":["read"],"scanlog":["read"]})" })),
            QString::number(tables.addRoleRow({ 0, "b", "B", 1, R"({"rule":["read","write"],"users":["read"]})" })),
            QString::number(tables.addRoleRow({ 0, "c", "C", 1, R"({"fetch":["anyone"],"settings":["read"]})" })),
        };
        localUser = tables.addUserRow({ 0, "anna", "Anna", R"({"theme":"dark"})", 1, "", localDirectory,
            R"({"email":"anna@example.com","salt":"0123456789abcdef0123456789abcdef","password":"x"})",
            roleIds.join(',') });
        samlUser = tables.addUserRow(
            { 0, "u-1", "Jane Doe", "{}", 1, "", samlDirectory, R"({"role_modifiable":true})", roleIds.join(',') });
    }

    void addManagementUser()
    {
        if (managementUser == 0)
            managementUser = tables.addUserRow(
                { 0, "management", "Management", "{}", 1, "", systemDirectory, "{}", roleIds.first() });
    }

    // The commands of one read of the user, sent as the feature sends them.
    bool commandsOfRead(quint64 userId, quint64 directoryId)
    {
        const QVariant zero = QVariant::fromValue(quint8(0));
        QVariant results;
        QString error;
        bool ok = floor.invoke("setup.getUserById", QVariantList { QVariant::fromValue(quint16(userId)), zero },
                      &results, &error)
            && floor.invoke("setup.getDirectoryById", QVariantList { QVariant::fromValue(quint16(directoryId)), zero },
                &results, &error);
        for (const QString &role : roleIds)
            ok = ok
                && floor.invoke("setup.getRightsById",
                    QVariantList { QVariant::fromValue(quint16(role.toUShort())), zero }, &results, &error);
        ok = ok
            && floor.invoke(
                "setup.getUsersByName", QVariantList { QStringLiteral("management"), zero }, &results, &error);
        for (const QVariant &row : results.toList())
            ok = ok
                && floor.invoke("setup.getDirectoryById",
                    QVariantList { QVariant::fromValue(quint16(row.toList().value(6).toUInt())), zero }, &results,
                    &error);
        return ok;
    }

    FakeSetupTables tables;
    vek::test::FakeSetupDirectories directoryTable;
    vek::test::FakeSettingsTable settingsTable;
    QTemporaryDir dataDirectory;
    vek::Extension::ExtensionManager manager;
    vek::ServiceRegistry registry;
    vek::rest::BaseConfig settings;
    vek::rest::ConfigDb::Storage storage;
    vek::rest::ConfigDb store { &storage, nullptr };
    vek::schemaconfig::SchemaConfig engine;
    RoleFeature roles;
    vek::rest::UserDirectoryFeature directories;
    UserFeature users;
    vek::sql::DbPrivate floor { QStringLiteral("setup"), 68 };
    quint64 localDirectory = 0;
    quint64 systemDirectory = 0;
    quint64 samlDirectory = 0;
    QStringList roleIds;
    quint64 localUser = 0;
    quint64 samlUser = 0;
    quint64 managementUser = 0;
};

std::unique_ptr<Setup> g_setup;

Setup &setup()
{
    if (!g_setup)
        g_setup = std::make_unique<Setup>();
    return *g_setup;
}

void readUser(benchmark::State &state, quint64 id)
{
    Setup &s = setup();
    for (auto _ : state) {
        const vek::rest::User user = s.users.getUserById(id);
        if (user.id == 0 || user.rights.isEmpty()) {
            state.SkipWithError("a read answered the empty user or no rights");
            break;
        }
        benchmark::DoNotOptimize(user);
    }
}

void floorOf(benchmark::State &state, quint64 id, quint64 directoryId)
{
    Setup &s = setup();
    for (auto _ : state) {
        if (!s.commandsOfRead(id, directoryId)) {
            state.SkipWithError("a command failed");
            break;
        }
    }
}

void BM_LocalUser(benchmark::State &state)
{
    readUser(state, setup().localUser);
}
void BM_LocalUserFloor(benchmark::State &state)
{
    floorOf(state, setup().localUser, setup().localDirectory);
}
void BM_SamlUser(benchmark::State &state)
{
    readUser(state, setup().samlUser);
}
void BM_SamlUserFloor(benchmark::State &state)
{
    floorOf(state, setup().samlUser, setup().samlDirectory);
}
void BM_WithManagement(benchmark::State &state)
{
    setup().addManagementUser();
    readUser(state, setup().localUser);
}
void BM_WithManagementFloor(benchmark::State &state)
{
    setup().addManagementUser();
    floorOf(state, setup().localUser, setup().localDirectory);
}
// For comparison: the SAML directory read through the directory feature, its secrets decrypted.
void BM_SamlDirectoryDecrypted(benchmark::State &state)
{
    Setup &s = setup();
    for (auto _ : state) {
        vek::rest::UserDirectory directory;
        if (!s.directories.getDirectoryById(directory, s.samlDirectory)) {
            state.SkipWithError("the directory was not read");
            break;
        }
        benchmark::DoNotOptimize(directory);
    }
}

BENCHMARK(BM_LocalUser)->UseRealTime();
BENCHMARK(BM_LocalUserFloor)->UseRealTime();
BENCHMARK(BM_SamlUser)->UseRealTime();
BENCHMARK(BM_SamlUserFloor)->UseRealTime();
BENCHMARK(BM_WithManagement)->UseRealTime();
BENCHMARK(BM_WithManagementFloor)->UseRealTime();
BENCHMARK(BM_SamlDirectoryDecrypted)->UseRealTime();

// The named commands of one read, by name, against those of its floor.
void printCommands(const char *label, quint64 id, quint64 directoryId)
{
    Setup &s = setup();
    FakeDbpg &fake = FakeDbpg::instance();
    fake.setRecordCalls(true);
    int before = fake.calls().size();
    s.users.getUserById(id);
    const QList<FakeDbpg::Call> read = fake.calls().mid(before);
    before = fake.calls().size();
    s.commandsOfRead(id, directoryId);
    const int floorCount = fake.calls().size() - before;
    fake.setRecordCalls(false);
    QStringList names;
    for (const FakeDbpg::Call &call : read)
        names.append(call.command);
    std::printf(
        "%s: %d commands per read (%s), floor %d\n", label, int(read.size()), qPrintable(names.join(", ")), floorCount);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Setup &s = setup();
    printCommands("(a) local user", s.localUser, s.localDirectory);
    printCommands("(c) SAML user", s.samlUser, s.samlDirectory);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    printCommands("(b) with management", s.localUser, s.localDirectory);
    benchmark::Shutdown();
    g_setup.reset();
    return 0;
}
