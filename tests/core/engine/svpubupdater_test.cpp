/*
 * Tests the pass of SvpubUpdater, which looks at database packages in production and sends a
 * target-version call, with no version in it, to each engine whose descriptor sets the
 * svpub-only-engine flag. The fixture writes both a row in the package table and a descriptor
 * file, while a fake "ekm" module records the calls. The tests compare those calls and the
 * problems logged. Two of them call update_slot() directly; the last one starts the updater's own
 * thread and triggers the pass by signal.
 */
#include "core/engine/svpubupdater.h"

#include "../../common/update/poolfixture.h"
#include "common/update/descriptorcache.h"
#include "core/agent/coreenginekernel.h"
#include "fakes/fakemodule.h"
#include "packagefixture.h"

namespace {

using vek::test::FakeModule;
using vek::test::PoolFixture;
using vek::test::TestPackage;
using Kind = FakeModule::Kind;
using Signing = TestPackage::Signing;

constexpr int TargetVersionMid = 1210;

// One database package in production and how its descriptor is written.
struct Db
{
    QString engineId;
    QString folder;
    // "yes" sets the flag and "no" does not; leaving the key out has the same effect as "no".
    QString flag; // the flag's value; empty: no flag
    Signing signing = Signing::Signed;
    // A generated package is read without the signature check, so it may be unsigned and still get
    // its call.
    bool generated = false;
    // 3 counts as in production; the row that uses 1 expects the package to be passed over.
    qint32 state = 3;
};

class SvpubUpdaterTest : public PoolFixture
{
protected:
    void SetUp() override
    {
        // The fake module is one shared instance, so calls and handlers from an earlier test would
        // still be there. It is reset again in TearDown for the same reason.
        fakeModule.reset();
        PoolFixture::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it must be checked
        // here before its objects are used.
        if (HasFatalFailure())
            return;
        manager.addModule("ekm", FakeModule::libraryPath(), false);
        kernel.setup(&manager);
        table.clear();
    }
    void TearDown() override
    {
        forgetDescriptors();
        fakeModule.reset();
        PoolFixture::TearDown();
    }

    // The cache goes by path, and table rows reuse the same folder with other flags or signatures.
    // Without this a row could be given the descriptor of the row before it.
    void forgetDescriptors()
    {
        for (const QString &path : qAsConst(descriptors))
            vek::update::removeCachedDescriptor(path);
        descriptors.clear();
    }

    // The folder links the two halves: the table row names it, and the descriptor is written into
    // that folder below the packages directory.
    QString add(const Db &db)
    {
        table.addPackage({ 1, db.engineId, "10", "Eng", "av", db.folder, "b.zip", db.state, 100, db.generated, {} });
        TestPackage package;
        package.set("engine.id", db.engineId).set("content_type", "database");
        if (!db.flag.isEmpty())
            package.set("svpub-only-engine", db.flag);
        const QString path
            = package.writeDescriptor(QDir(databases->packagesDir()).filePath(db.folder), "zip", db.signing);
        descriptors.append(path);
        return path;
    }

    // The engine ids sent with 1210, each with its target version.
    QStringList targetCalls() const
    {
        QStringList calls;
        for (const auto &call : fakeModule.calls("ekm")) {
            if (call.kind != Kind::Invoke || call.id != TargetVersionMid)
                continue;
            // An entry such as "a_1_linux=" means that target_version was empty or not there.
            const QVariantMap input = call.request.value("input").toMap();
            calls.append(input.value("engine_id").toString() + "=" + input.value("target_version").toString());
        }
        return calls;
    }

    FakeModule &fakeModule = FakeModule::instance();
    vek::core::CoreEngineKernel kernel { QVariantMap() };
    QStringList descriptors;
};

TEST_F(SvpubUpdaterTest, PassTable)
{
    struct Row
    {
        const char *name;
        QList<Db> packages;
        QStringList calls;
        QList<quint64> problems;
    };
    const Row rows[] = {
        { "no database package in production", { { "a_1_linux", "a", "yes", Signing::Signed, false, 1 } }, {}, {} },
        { "flag set", { { "a_1_linux", "a", "yes" } }, { "a_1_linux=" }, {} },
        { "no flag, and the flag false", { { "a_1_linux", "a", "" }, { "b_1_linux", "b", "no" } }, {}, {} },
        { "generated: read without the signature check", { { "a_1_linux", "a", "yes", Signing::Unsigned, true } },
            { "a_1_linux=" }, {} },
        { "not generated and unsigned: skipped, the pass goes on",
            { { "a_1_linux", "a", "yes", Signing::Unsigned }, { "b_1_linux", "b", "yes" } }, { "b_1_linux=" },
            { 4752 } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one fixture, so table, cached descriptors, recorded calls and log all
        // have to be emptied before each.
        table.clear();
        forgetDescriptors();
        fakeModule.reset();
        log->clear();
        for (const Db &db : row.packages)
            add(db);
        vek::core::SvpubUpdater updater(&kernel, pool.get());
        updater.update_slot();
        EXPECT_EQ(targetCalls(), row.calls);
        EXPECT_EQ(problemIds(), row.problems);
    }
}

TEST_F(SvpubUpdaterTest, ABadSignatureIsLoggedAlsoAfterTheDescriptorWasReadUnchecked)
{
    const QString path = add({ "a_1_linux", "a", "yes", Signing::Unsigned });
    // Puts the descriptor into the cache through a read without the signature check. The pass must
    // still refuse it, and not accept it because it is already cached.
    ASSERT_NO_THROW(vek::update::cachedDescriptor(path, true));
    vek::core::SvpubUpdater updater(&kernel, pool.get());
    updater.update_slot();
    EXPECT_EQ(targetCalls(), QStringList());
    ASSERT_EQ(problemIds(), QList<quint64> { 4752 });
    const auto record = log->find(4752);
    EXPECT_EQ(record->category, "common.workflow");
    EXPECT_EQ(record->message, "Parsing metadescriptor unsuccessfully");
    ASSERT_EQ(record->params.size(), 1);
    EXPECT_EQ(record->params[0].first, "message");
    // Only asks that there is some text; the wording of the error is left open.
    EXPECT_FALSE(record->params[0].second.isEmpty());
}

TEST_F(SvpubUpdaterTest, AFailingCallDoesNotStopThePass)
{
    add({ "a_1_linux", "a", "yes" });
    add({ "b_1_linux", "b", "yes" });
    // Refuses the first engine only, so the call for b_1_linux shows that the pass went on after
    // the error.
    fakeModule.setHandler("ekm", Kind::Invoke, TargetVersionMid, [](const FakeModule::Call &call) {
        if (call.request.value("input").toMap().value("engine_id") == "a_1_linux")
            return FakeModule::Reply::refuse(-2, "engine busy");
        return FakeModule::Reply::accept();
    });
    vek::core::SvpubUpdater updater(&kernel, pool.get());
    // On the updater's own thread, with the pool's running: the pool call hops.
    startPool();
    updater.start();
    emit updater.update_signal();
    // Waits for both calls, because the pass now runs on another thread and emitting the signal
    // does not wait for it.
    EXPECT_TRUE(vek::test::waitUntil([&] { return targetCalls().size() == 2; }));
    // Ends the thread before the log is read, so the pass can add nothing more while the records
    // are compared.
    updater.stopAndWait();
    EXPECT_EQ(targetCalls(), (QStringList { "a_1_linux=", "b_1_linux=" }));
    ASSERT_EQ(problemIds(), QList<quint64> { 4720 });
    const auto record = log->find(4720);
    EXPECT_EQ(record->level, Log::Warning);
    EXPECT_EQ(record->category, "common.workflow");
    EXPECT_EQ(record->message, "Engine update failed");
    EXPECT_EQ(record->params, (Log::LogParams { { "package.engineId", "a_1_linux" }, { "error", "engine busy" } }));
}

} // namespace
