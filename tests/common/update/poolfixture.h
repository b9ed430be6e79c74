#pragma once

#include "common/audit/auditlog.h"
#include "common/base/extensionmanager.h"
#include "common/update/packagedb.h"
#include "common/update/updatepool.h"
#include "fakes/fakeaudittable.h"
#include "fakes/fakedbpg.h"
#include "fakes/fakeenginetable.h"
#include "updatetestutil.h"
#include "waituntil.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <memory>

namespace vek::test {

// The engine list goes to the core's pool, which is not part of these tests.
class TestPool : public update::UpdatePool
{
public:
    using UpdatePool::UpdatePool;
    update::Packages listEnginePackages() override { return {}; }
    using UpdatePool::packageDbForDir;
    using UpdatePool::removeFolderSafely;

    QStringList disabledEngines;
    // Copies of an uploaded package to a file of this name fail.
    QString failingCopy;
    // Copies to a file of this name read that file instead: the pickup folder's file replaced after its check.
    QHash<QString, QString> replacedSources;

protected:
    void engineDisabled(const QString &engineId) override { disabledEngines.append(engineId); }
    bool copyPackageFile(const QString &source, const QString &target) override
    {
        const QString name = QFileInfo(target).fileName();
        return name != failingCopy && UpdatePool::copyPackageFile(replacedSources.value(name, source), target);
    }
};

inline const FakeEngineTable::PackageRow EngineRow { 0, "eng_1_windows", "1.0", "Eng", "av", "eng_1_windows_AAAAAA",
    "a.zip", 3, 100, false, {} };
inline const FakeEngineTable::PackageRow DatabaseRow { 1, "eng_1_windows", "2.0", "Eng", "av", "eng_1_windows_BBBBBB",
    "b.zip", 1, 200, false, {} };

// The fake database module with the "engine" and "audit" tables behind it, and an audit log over it.
class PackageTablesFixture : public UpdateTest
{
protected:
    void installPackageTables()
    {
        manager.addModule("dbpg", FakeDbpg::libraryPath());
        fake().reset();
        fake().setSetupReply(0, { { "rc", 0 }, { "module", "dbpg" }, { "instance_id", 7 } });
        manager.setup({ { "dbpg", QVariantMap() } });
        table.clear();
        table.install(fake());
        audits.install(fake());
        auditLog = std::make_unique<audit::AuditLog>(true);
        auditLog->init(&manager);
    }

    static FakeDbpg &fake() { return FakeDbpg::instance(); }

    Extension::ExtensionManager manager;
    FakeEngineTable table;
    FakeAuditTable audits;
    std::unique_ptr<audit::AuditLog> auditLog;
};

// A package pool over the "engine" commands of the fake database module, with its package roots in the
// scratch directory and one engine and one database row recorded. Pool is the library's pool or one
// derived from it; createPool() makes it.
template <class Pool> class BasicPoolFixture : public PackageTablesFixture
{
protected:
    void SetUp() override
    {
        PackageTablesFixture::SetUp();
        // A relative path that reached a removal would resolve in here.
        previousDir = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(tmp.mkdir("cwd")));
        installPackageTables();
        table.addPackage(EngineRow);
        table.addPackage(DatabaseRow);
        engines = std::make_unique<update::PackageDb>(tmp.mkdir("engines"), update::ContentType::Engine);
        databases = std::make_unique<update::PackageDb>(tmp.mkdir("databases"), update::ContentType::Database);
        makePool();
    }
    void TearDown() override
    {
        stopPool();
        pool.reset();
        auditLog.reset();
        engines.reset();
        databases.reset();
        fake().reset();
        QDir::setCurrent(previousDir);
        PackageTablesFixture::TearDown();
    }

    virtual std::unique_ptr<Pool> createPool(const QSet<QString> &filter, int pickupLimitMs) = 0;

    void makePool(const QSet<QString> &filter = { QStringLiteral("*") }, int pickupLimitMs = 20000)
    {
        stopPool();
        pool.reset();
        pool = createPool(filter, pickupLimitMs);
        pool->initDatabases(&manager);
        table.install(fake());
    }
    void startPool()
    {
        pool->start();
        ASSERT_TRUE(waitUntil([this] { return pool->isRunning(); }));
    }
    void stopPool()
    {
        if (pool && pool->isRunning())
            pool->stopAndWait();
    }

    QString previousDir;
    std::unique_ptr<update::PackageDb> engines;
    std::unique_ptr<update::PackageDb> databases;
    std::unique_ptr<Pool> pool;
};

// The library's pool, polling a pickup every 5 ms.
class PoolFixture : public BasicPoolFixture<TestPool>
{
protected:
    std::unique_ptr<TestPool> createPool(const QSet<QString> &filter, int pickupLimitMs) override
    {
        return std::make_unique<TestPool>(QDir(engines->packagesDir()), QDir(databases->packagesDir()),
            update::RemoteFile(), engines.get(), databases.get(), auditLog.get(), filter, 5, pickupLimitMs);
    }
};

} // namespace vek::test
