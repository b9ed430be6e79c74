// A no-op named command through the database facade and the extension host, against the module's entry
// point called directly through a function pointer, both answered by the same in-memory "dbpg" module.

#include "common/base/dbprivate.h"
#include "common/base/extensionmanager.h"
#include "fakes/fakedbpg.h"

#include <QCoreApplication>
#include <QLibrary>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

using vek::test::FakeDbpg;

// The fake answers this name with the rows set in Setup, and both benchmarks send it, so they
// measure the same command.
const QString NoopCommand = QStringLiteral("bench.noop");

// The name and version given here match the schema version that Setup stores in the fake.
class BenchFacade : public vek::sql::DbPrivate
{
public:
    BenchFacade()
        : DbPrivate(QStringLiteral("bench"), 1)
    {
    }
};

struct Setup
{
    // The fake is reset and given its schema version and rows before the facade is initialised
    // against it.
    Setup()
    {
        FakeDbpg &fake = FakeDbpg::instance();
        fake.reset();
        // Turned off because the benchmarks repeat the call a very large number of times.
        fake.setRecordCalls(false);
        fake.setStoredSchemaVersion(QStringLiteral("bench"), 1);
        fake.setRows(NoopCommand, {});

        manager.addModule(QStringLiteral("dbpg"), FakeDbpg::libraryPath());
        manager.setup({});
        facade.init(&manager);

        // The local QLibrary may go out of scope: its destructor doesn't unload the library, so
        // the resolved pointers stay valid.
        QLibrary library(FakeDbpg::libraryPath());
        invoke = reinterpret_cast<kvs_invoke_t>(library.resolve("kvs_invoke"));
        free = reinterpret_cast<kvs_free_t>(library.resolve("kvs_free"));
        if (!invoke || !free) {
            std::fprintf(stderr, "entry points missing\n");
            std::abort();
        }
    }

    // Declared before the facade, which is given its address, so it is destroyed after it.
    vek::Extension::ExtensionManager manager;
    BenchFacade facade;
    kvs_invoke_t invoke = nullptr;
    kvs_free_t free = nullptr;
};

// Built on the first call, which both benchmarks make ahead of their loops, so set-up stays out of
// the timing and QCoreApplication already exists.
Setup &setup()
{
    static Setup s;
    return s;
}

void BM_FacadeInvoke(benchmark::State &state)
{
    BenchFacade &facade = setup().facade;
    QVariant results;
    QString error;
    for (auto _ : state) {
        // The argument list is built anew in each iteration and is part of this figure, whereas
        // the direct variant reuses one request.
        const bool ok = facade.invoke(NoopCommand, QVariantList { QVariant::fromValue<qint16>(1) }, &results, &error);
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FacadeInvoke);

// The same request as the facade builds, made once; the module's answer is read and handed back.
void BM_DirectEntryPoint(benchmark::State &state)
{
    const Setup &s = setup();
    const QVariantMap request {
        { QStringLiteral("module"), QStringLiteral("dbpg") },
        { QStringLiteral("mid"), 1010 },
        { QStringLiteral("input"),
            QVariantMap { { QStringLiteral("command"), NoopCommand },
                { QStringLiteral("arguments"), QVariantList { QVariant::fromValue<qint16>(1) } },
                { QStringLiteral("low_priority"), false } } },
    };
    for (auto _ : state) {
        QVariantMap *result = nullptr;
        s.invoke(&request, &result);
        benchmark::DoNotOptimize(result->value(QStringLiteral("rc")));
        // The answer comes from the module and goes back through its own free function in every
        // iteration, so that cost is measured too.
        s.free(&result);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectEntryPoint);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Initialize has already removed the flags it knows, so anything left is a mistyped option and
    // ends the run before set-up.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
