#pragma once

#include "common/audit/auditlog.h"
#include "common/base/extensionmanager.h"
#include "common/update/packagedb.h"
#include "fakes/fakeaudittable.h"
#include "fakes/fakedbpg.h"
#include "fakes/fakeenginetable.h"

#include <QDir>
#include <QVariantMap>

#include <memory>

namespace vek::bench {

// What the benchmarks that run a package pool stand on: the fake "dbpg" behind the extension host with the
// engine and audit tables, the audit trail, and the two package facades in "engines" and "databases" under
// a root folder.
struct PackageStore
{
    vek::Extension::ExtensionManager manager;
    vek::test::FakeEngineTable table;
    vek::test::FakeAuditTable audits;
    std::unique_ptr<vek::audit::AuditLog> auditLog;
    std::unique_ptr<vek::update::PackageDb> engines;
    std::unique_ptr<vek::update::PackageDb> databases;

    void openPackageStore(const QDir &root)
    {
        using vek::test::FakeDbpg;
        manager.addModule("dbpg", FakeDbpg::libraryPath());
        FakeDbpg::instance().reset();
        FakeDbpg::instance().setSetupReply(0, { { "rc", 0 }, { "module", "dbpg" }, { "instance_id", 7 } });
        manager.setup({ { "dbpg", QVariantMap() } });
        table.install(FakeDbpg::instance());
        audits.install(FakeDbpg::instance());
        auditLog = std::make_unique<vek::audit::AuditLog>(true);
        auditLog->init(&manager);
        root.mkpath("engines");
        root.mkpath("databases");
        engines = std::make_unique<vek::update::PackageDb>(root.filePath("engines"), vek::update::ContentType::Engine);
        databases
            = std::make_unique<vek::update::PackageDb>(root.filePath("databases"), vek::update::ContentType::Database);
    }
};

} // namespace vek::bench
