/*
 * Checks how the database classes start up against a fake database: InstanceDb stamps or verifies
 * its schema version, and QuarantineDbPrivate takes its instance name from the configuration and
 * its directory later.
 */
#include "common/base/exception.h"
#include "core/scan/instancedb.h"
#include "core/scan/quarantinedbprivate.h"
#include "qstringprinter.h"
#include "scandbfixture.h"

#include <optional>

namespace {

using namespace vek::test;
using vek::core::InstanceDb;
using vek::core::QuarantineDbPrivate;

using InstanceDbTest = ScanDbFixture;

TEST_F(InstanceDbTest, RegisterSchemaVersion)
{
    struct Row
    {
        const char *name;
        std::optional<int> stored; // none: no version stored
        QString error; // empty: passes
    };
    const Row rows[] = {
        { "absent is stamped", std::nullopt, "" },
        { "1 passes", 1, "" },
        { "2 differs", 2,
            "Schema version doesn't match expected version, expected = 1, actually = 2. Schema = register" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from an empty store, so a version stamped by the row before cannot count
        // as present.
        fake().reset();
        if (row.stored)
            fake().setStoredSchemaVersion("register", *row.stored);
        InstanceDb db(&clock);
        QString error;
        try {
            db.init(&manager);
        } catch (const vek::Exception &e) {
            error = e.message();
        }
        EXPECT_EQ(error, row.error);
        // A missing version ends up as 1, while a differing 2 is reported and left at 2, not
        // overwritten.
        EXPECT_EQ(fake().storedSchemaVersion("register"), row.stored.value_or(1));
    }
}

TEST_F(InstanceDbTest, StorageDirectoryIsSetAfterStartUp)
{
    fake().setStoredSchemaVersion("quarantine", QuarantineDbPrivate::QuarantineSchemaVersion);
    // The settings have to be in place before initWithRegistry, which takes the instance name from
    // them.
    configure({ { "global/instance_name", "second" }, { "global/dbmode", "3" } });
    QuarantineDbPrivate db(&clock);
    db.initWithRegistry(&registry);
    const QString path = tmp.filePath("quarantine");
    // The directory is set only after initialisation, and the name and id must still hold
    // afterwards.
    db.setDirectory(path);
    EXPECT_EQ(db.directory().path(), path);
    EXPECT_EQ(db.instanceName(), "second");
    EXPECT_EQ(db.instanceId(), 1);
}

} // namespace
