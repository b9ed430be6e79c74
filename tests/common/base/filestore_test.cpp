/*
 * Moves a hand-driven clock past the age at which a FileStore gives a path up, and compares the
 * store's entries with what is left on disk. Paths go in through add, advanceMs ages them, and
 * cleanup_slot, called here directly, does the dropping. One entry's age runs from its latest add,
 * and an entry whose file could not be removed stays for the next pass.
 */
#include "common/base/filestore.h"
#include "manualclock.h"
#include "tempdir.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

using vek::FileStore;

class FileStoreTest : public vek::test::TempDirTest
{
protected:
    vek::test::ManualClock clock;
    // Takes the address of clock, so clock has to stay declared above it: members are built in
    // that order.
    FileStore store { &clock };
};

TEST_F(FileStoreTest, FileIsDroppedExactlyWhenItsLifetimeIsOver)
{
    const QString first = tmp.writeFile("first", "1");
    const QString second = tmp.writeFile("second", "2");
    store.add(first);
    clock.advanceMs(1);
    store.add(second);

    // first is now LifetimeMs - 1 old and second LifetimeMs - 2, so the pass must keep both.
    clock.advanceMs(FileStore::LifetimeMs - 2);
    store.cleanup_slot();
    EXPECT_EQ(store.count(), 2);
    EXPECT_TRUE(QFileInfo::exists(first));

    clock.advanceMs(1); // first is exactly LifetimeMs old
    store.cleanup_slot();
    EXPECT_FALSE(store.contains(first));
    EXPECT_FALSE(QFileInfo::exists(first));
    EXPECT_TRUE(store.contains(second));
    EXPECT_TRUE(QFileInfo::exists(second));

    clock.advanceMs(1);
    store.cleanup_slot();
    EXPECT_EQ(store.count(), 0);
    EXPECT_FALSE(QFileInfo::exists(second));
}

TEST_F(FileStoreTest, StoringAgainRestartsTheLifetime)
{
    const QString path = tmp.writeFile("again", "x");
    store.add(path);
    clock.advanceMs(1000);
    store.add(path);
    // Counted from the first add, the entry would be LifetimeMs + 999 old by now.
    clock.advanceMs(FileStore::LifetimeMs - 1);
    store.cleanup_slot();
    EXPECT_TRUE(store.contains(path));
    EXPECT_EQ(store.count(), 1);
    clock.advanceMs(1);
    store.cleanup_slot();
    EXPECT_EQ(store.count(), 0);
}

TEST_F(FileStoreTest, FileThatCannotBeRemovedIsTriedAgain)
{
    // A non-empty directory in the file's place cannot be removed as a file, whoever runs the test.
    const QString stubborn = tmp.filePath("stubborn");
    tmp.writeFile("stubborn/inside", "x");
    const QString gone = tmp.filePath("gone"); // removed by someone else already
    store.add(stubborn);
    store.add(gone);
    clock.advanceMs(FileStore::LifetimeMs);

    store.cleanup_slot();
    EXPECT_TRUE(store.contains(stubborn));
    EXPECT_FALSE(store.contains(gone));

    ASSERT_TRUE(QDir(stubborn).removeRecursively());
    tmp.writeFile("stubborn", "now a file");
    // The clock has not moved since the failed pass: the kept entry is still due at once.
    store.cleanup_slot();
    EXPECT_EQ(store.count(), 0);
    EXPECT_FALSE(QFileInfo::exists(stubborn));
}

TEST_F(FileStoreTest, PassOverEmptyStoreDoesNothing)
{
    store.cleanup_slot();
    EXPECT_EQ(store.count(), 0);
}

} // namespace
