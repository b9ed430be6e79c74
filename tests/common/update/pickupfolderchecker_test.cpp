/*
 * Runs the pickup folder checker against a real pool thread and a fake engine table. Each row
 * writes a package into its own pickup folder, disturbs the files, the table or the pool, and then
 * lets one checker run to its end. The result is read from three places: the audit records, the
 * files left in the folder and the package rows in the table. Arrangements have to be made before
 * the pool starts, and the pool is stopped before the next row resets the shared state.
 */
#include "common/update/packagedescriptor.h"
#include "common/update/pickupfolderchecker.h"
#include "packagefixture.h"
#include "poolfixture.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <functional>

namespace {

using vek::test::FakeDbpg;
using vek::test::FakeEngineTable;
using vek::test::TestPackage;
using vek::update::PickupFolderChecker;

class PickupFolderCheckerTest : public vek::test::PoolFixture
{
protected:
    // Runs one checker over the pickup folder to its end.
    void runChecker(bool removeUpdates)
    {
        PickupFolderChecker checker(pickup, pool.get(), removeUpdates, descriptor);
        checker.start();
        // The checker runs in its own thread. A failed assertion here leaves only this helper, so
        // the caller's comparisons still run.
        ASSERT_TRUE(checker.wait(QDeadlineTimer(20000))) << "the checker did not end";
    }

    // "<id> <reason>" of the checker's outcome records (applied 1067, refused 5123, failed 1068).
    QStringList outcome()
    {
        // The log has to settle before its records are read, or a late outcome would be missed.
        EXPECT_TRUE(log->settle());
        QStringList lines;
        for (const Log::log_info_ptr &record : log->records()) {
            if (record->msgid == 1067 || record->msgid == 1068 || record->msgid == 5123)
                lines.append(QStringLiteral("%1 %2")
                                 .arg(record->msgid)
                                 .arg(vek::test::RecordingOutput::field(*record, QStringLiteral("reason"))));
        }
        return lines;
    }

    QList<qint32> newPackageStates() const
    {
        // Filters on the engine id of the package that TestPackage writes, so an empty list means
        // that no row was left for it.
        QList<qint32> states;
        for (const FakeEngineTable::PackageRow &row : table.packages()) {
            if (row.engineId == QLatin1String("eng_1_linux"))
                states.append(row.state);
        }
        return states;
    }

    QString pickup;
    QString descriptor;
    QString archive;
    // Stays empty unless the row replaced the archive by a link; the checks on the link's target
    // depend on that.
    QString linkTarget;
};

// Returns the permission bits without the file type, so a regular file of mode 0100600 gives 0600.
// A file that can't be examined gives 0. lstat reports on a link itself instead of following it.
mode_t modeOf(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST_F(PickupFolderCheckerTest, AppliesRefusesOrKeepsPickedUpFiles)
{
    using Arrange = std::function<void()>;
    struct Row
    {
        const char *name;
        Arrange arrange; // after the package was written into the pickup folder
        bool removeUpdates;
        QString outcome; // %1: the descriptor path, %2: the descriptor parser's message
        QStringList kept; // what stays in the pickup folder
        QList<qint32> newStates; // rows of the picked-up engine afterwards
    };
    const Arrange none = [] {};
    // Pinning the engine makes the upload end as refused (5123), the outcome in which
    // removeUpdates still decides whether the files go.
    const Arrange pinned = [this] { table.setPinned(0, "eng_linux", true); };
    const Arrange readOnly = [this] {
        table.setPinned(0, "eng_linux", true);
        QFile::setPermissions(descriptor, QFileDevice::ReadOwner);
        QFile::setPermissions(archive, QFileDevice::ReadOwner);
    };
    // The archive's name is a link to a file elsewhere, which must come out unchanged.
    const Arrange link = [this] {
        table.setPinned(0, "eng_linux", true);
        linkTarget = QDir(tmp.mkdir(QStringLiteral("elsewhere"))).filePath("package.zip");
        ASSERT_TRUE(QFile::rename(archive, linkTarget));
        // Gives the target a known mode of 0600, so that a permission change made through the link
        // shows up afterwards.
        ASSERT_TRUE(QFile::setPermissions(linkTarget, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        ASSERT_TRUE(QFile::link(linkTarget, archive));
    };
    const Arrange archiveMissing = [this] { QFile::remove(archive); };
    // Writes over the signed package already in the folder, so the paths stay the same.
    const Arrange unsignedDescriptor = [this] { TestPackage().write(pickup, TestPackage::Signing::Unsigned); };
    // Makes TestPool::copyPackageFile return false for the archive. The setting ends with this
    // pool, since each row gets a new one.
    const Arrange poolRefuses = [this] { pool->failingCopy = "package.zip"; };
    // The engine side fails the package once it was validated, while the pool waits for it.
    const Arrange failedFinalState = [this] {
        // Reports state 5 to the pool for a row that holds 1, while the table itself stays
        // unchanged. That is why this row expects an invalid package and still finds { 1 } in the
        // table. An unknown folder gives an empty reply.
        fake().setHandler("engine.fetchPackageStateByFolder", [this](const FakeDbpg::Call &call) {
            for (const FakeEngineTable::PackageRow &row : table.packages()) {
                if (row.folder == call.arguments.value(2).toString())
                    return FakeDbpg::Reply::rows({ QVariant(QVariantList { row.state == 1 ? 5 : row.state }) });
            }
            return FakeDbpg::Reply::rows({});
        });
    };
    // Its validation fails and the pool removes it.
    const Arrange vanishes = [this] { TestPackage().set("archive.size", "1").write(pickup); };

    const QStringList both { "package.zip", "packagedescriptor.yml" };
    const QString refused = QStringLiteral("5123 Can not use update, maybe already uploaded");
    const QString invalid = QStringLiteral("1068 Package is invalid");
    // removeUpdates clears the folder after an applied or a refused package, but a failed one
    // (1068) keeps its files even with the option on. The applied outcome "1067 " ends in a blank
    // because its reason is empty.
    const Row rows[] = {
        { "applied, removeUpdates off", none, false, "1067 ", both, { 1 } },
        { "applied, removeUpdates on", none, true, "1067 ", {}, { 1 } },
        { "refused, removeUpdates off", pinned, false, refused, both, {} },
        { "refused, removeUpdates on", pinned, true, refused, {}, {} },
        { "read-only files are removed", readOnly, true, refused, {}, {} },
        { "link named like the archive", link, true, refused, {}, {} },
        { "archive missing, removeUpdates on", archiveMissing, true,
            "1068 Update missing archive, only descriptor is present: %1", { "packagedescriptor.yml" }, {} },
        { "unsigned descriptor", unsignedDescriptor, true, "1068 %2", both, {} },
        { "pool refuses the upload", poolRefuses, true, invalid, both, {} },
        { "failed final state", failedFinalState, true, invalid, both, { 1 } },
        { "package vanishes", vanishes, true, invalid, both, {} },
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Drops the rows that SetUp or the previous row left, before the new pool is made over the
        // table.
        table.clear();
        makePool();
        log->clear();
        linkTarget.clear();
        pickup = tmp.mkdir(QStringLiteral("pickup%1").arg(++n));
        descriptor = TestPackage().write(pickup);
        archive = QDir(pickup).filePath("package.zip");
        // Runs once the paths are set, because the closures read them through this, and before
        // startPool, so the pool thread sees the arrangement from its beginning.
        row.arrange();
        const QByteArray targetContent = linkTarget.isEmpty() ? QByteArray() : tmp.readFile("elsewhere/package.zip");
        startPool();

        runChecker(row.removeUpdates);

        QString expected = QString(row.outcome).replace("%1", descriptor);
        if (expected.contains("%2")) {
            // Takes the message from the parser itself instead of repeating its text here. This
            // works after the run because the unsigned package's files are expected to stay in the
            // folder.
            expected.replace("%2", QString::fromStdString(vek::test::thrownBy([this] {
                vek::update::PackageDescriptor(descriptor, false).parse();
            })));
        }
        // Compares the whole list, so a second outcome record for the same package fails the row
        // as well.
        EXPECT_EQ(outcome(), QStringList { expected });
        // QDir::System also lists links whose target is gone, so a dangling link left behind would
        // be noticed.
        EXPECT_EQ(QDir(pickup).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot, QDir::Name), row.kept);
        EXPECT_EQ(newPackageStates(), row.newStates);
        if (!linkTarget.isEmpty()) {
            // Changing permissions through a path follows links, so making the archive writable
            // before its removal would alter the file elsewhere.
            EXPECT_EQ(modeOf(linkTarget), mode_t(S_IRUSR | S_IWUSR)) << "the link's target changed its mode";
            EXPECT_EQ(tmp.readFile("elsewhere/package.zip"), targetContent);
        }
        // Stops the pool here because the next row clears the table before makePool would stop it.
        stopPool();
    }
}

} // namespace
