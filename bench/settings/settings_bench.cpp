// Reads of one cached setting of about 1 KB, on 1 and 8 threads:
//   BM_GetConfiguration  ConfigDb::getConfiguration (cache look-up under the read lock, then the parse)
//   BM_ParseOnly         QJsonDocument::fromJson and toVariantMap of the same text
// The store should cost little more than the parse, and no more on eight threads than on one.

#include "common/audit/auditlog.h"
#include "common/base/commonfunctions.h"
#include "common/base/extensionmanager.h"
#include "common/rest/baseconfig.h"
#include "common/rest/configdb.h"
#include "fakes/fakedbpg.h"
#include "fakes/fakesettingstable.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using vek::rest::ConfigDb;
using vek::test::FakeDbpg;
using vek::test::FakeSettingsTable;

const QString Path = QStringLiteral("/admin/config/bench");

// About 1 KB of compact JSON, with nesting as real settings have.
QString settingText()
{
    QVariantMap value;
    for (int i = 0; value.isEmpty() || vek::variantMapToJson(value).size() < 1024; ++i) {
        value.insert(QStringLiteral("parameter_%1").arg(i, 2, 10, QLatin1Char('0')),
            i % 3 == 0 ? QVariant(QVariantMap { { "enabled", true }, { "limit", i * 10 } })
                       : i % 3 == 1 ? QVariant(QStringLiteral("value of parameter %1").arg(i)) : QVariant(i * 1000));
    }
    return vek::variantMapToJson(value);
}

struct Setup
{
    Setup()
    {
        FakeDbpg &fake = FakeDbpg::instance();
        fake.reset();
        fake.setRecordCalls(false);
        table.install(fake);
        text = settingText();
        table.setShared(Path, text);
        manager.addModule("dbpg", FakeDbpg::libraryPath());
        manager.setup({ { "dbpg", QVariantMap() } });
        storage.database = &database;
        storage.setExtensionManager(&manager);
        audit.init(&manager);
        store = std::make_unique<ConfigDb>(&storage, &audit);
        if (store->getConfiguration(Path).isEmpty()) // fills the cache
            qFatal("the setting could not be read");
    }
    ~Setup() { FakeDbpg::instance().reset(); }

    FakeSettingsTable table;
    vek::Extension::ExtensionManager manager;
    vek::rest::BaseConfig database;
    vek::audit::AuditLog audit { true };
    ConfigDb::Storage storage;
    std::unique_ptr<ConfigDb> store;
    QString text;
};

std::unique_ptr<Setup> g_setup;

Setup &setup()
{
    if (!g_setup)
        g_setup = std::make_unique<Setup>();
    return *g_setup;
}

void BM_GetConfiguration(benchmark::State &state)
{
    ConfigDb &store = *setup().store;
    for (auto _ : state)
        benchmark::DoNotOptimize(store.getConfiguration(Path));
    state.SetBytesProcessed(state.iterations() * setup().text.size());
}
BENCHMARK(BM_GetConfiguration)->Threads(1)->Threads(8)->UseRealTime();

void BM_ParseOnly(benchmark::State &state)
{
    const QString text = setup().text;
    for (auto _ : state)
        benchmark::DoNotOptimize(QJsonDocument::fromJson(text.toUtf8()).object().toVariantMap());
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_ParseOnly)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    setup();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_setup.reset();
    return 0;
}
