#include "common/base/folderhandle.h"

#include "fifo.h"
#include "plainfilesystem.h"
#include "qstringprinter.h"
#include "tempdir.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

using namespace vek;
using vek::test::TempDirTest;

namespace {

class FolderHandleTest : public TempDirTest
{
protected:
    void SetUp() override
    {
        folder = FolderHandle(tmp.mkdir("folder"), Links::Refuse);
        ASSERT_TRUE(folder.isOpen());
        outside = tmp.writeFile("outside/secret", "secret");
    }

    FolderHandle folder;
    QString outside;
};

} // namespace

// Whatever lies at the name is taken for what it is, never for what a link there leads to, and nothing that
// could wait for a writer is waited for.
TEST_F(FolderHandleTest, OpensOnlyARegularFileThatLiesThere)
{
    tmp.writeFile("folder/file", "bytes");
    tmp.mkdir("folder/sub");
    vek::test::Fifo fifo(folder.filePath("fifo"));
    vek::test::Fifo silent(folder.filePath("silent"), vek::test::Fifo::SilentWriter);
    ASSERT_TRUE(QFile::link(outside, folder.filePath("link")));
    ASSERT_TRUE(QFile::link(tmp.filePath("nowhere"), folder.filePath("dangling")));
    const struct
    {
        const char *name;
        QString entry;
        QString error; // empty: opened
    } rows[] = {
        { "regular file", "file", QString() },
        { "link to a regular file", "link", "file to open is a symbolic link" },
        { "dangling link", "dangling", "file to open is a symbolic link" },
        { "folder", "sub", "file to open is a directory" },
        { "FIFO without a writer", "fifo", "file to open is not a regular file" },
        { "FIFO whose writer sends nothing", "silent", "file to open is not a regular file" },
        { "a path, not a name", "../outside/secret", "not a name of the folder" },
        { "missing", "missing", "No such file or directory" },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QFile file;
        QString error = QStringLiteral("not run");
        ASSERT_TRUE(
            vek::test::returnsWithoutWaiting([&] { error = folder.openFile(row.entry, file); }, { &fifo, &silent }));
        EXPECT_EQ(error, row.error);
        EXPECT_EQ(file.isOpen(), row.error.isEmpty());
        if (file.isOpen()) {
            EXPECT_EQ(file.readAll(), QByteArray("bytes"));
        }
    }
    // The path form refuses a link only when asked to.
    QString error;
    const int followed = openRegularFile(folder.filePath("link"), nullptr, &error);
    EXPECT_GE(followed, 0);
    ::close(followed);
    EXPECT_EQ(openRegularFile(folder.filePath("link"), nullptr, &error, Links::Refuse), -1);
    EXPECT_EQ(error, "file to open is a symbolic link");
}

// A file is created only where nothing lies: an existing file is not taken over and a link, dangling or
// not, leads nowhere.
TEST_F(FolderHandleTest, CreatesOnlyWhereNothingLies)
{
    tmp.writeFile("folder/existing", "old");
    ASSERT_TRUE(QFile::link(outside, folder.filePath("link")));
    ASSERT_TRUE(QFile::link(tmp.filePath("outside/created"), folder.filePath("dangling")));
    for (const char *name : { "existing", "link", "dangling" }) {
        SCOPED_TRACE(name);
        QFile file;
        EXPECT_EQ(folder.createFile(name, 0644, file), "File exists");
    }
    EXPECT_EQ(tmp.readFile("folder/existing"), "old");
    EXPECT_EQ(tmp.readFile("outside/secret"), "secret");
    EXPECT_FALSE(QFileInfo::exists(tmp.filePath("outside/created")));

    QFile created;
    ASSERT_EQ(folder.createFile("new", 0600, created), QString());
    EXPECT_EQ(created.write("new"), 3);
    created.close();
    EXPECT_EQ(tmp.readFile("folder/new"), "new");
    struct stat info;
    ASSERT_EQ(::lstat(QFile::encodeName(folder.filePath("new")).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// Also where the file system has neither an exclusive rename nor hard links, as a shared folder may: a move
// still takes place, and never replaces a file, a link or what a link leads to.
TEST_F(FolderHandleTest, RenamesWithoutReplacingAndRemovesALinkAsALink)
{
    ASSERT_TRUE(QFile::link(outside, folder.filePath("link")));
    ASSERT_TRUE(QFile::link(tmp.filePath("outside/created"), folder.filePath("dangling")));
    const struct
    {
        const char *name;
        std::function<QString(const std::function<void()> &)> run;
    } fileSystems[] = {
        { "this file system",
            [](const std::function<void()> &work) {
                work();
                return QString();
            } },
        { "without exclusive rename or hard links", &vek::test::runWithoutExclusiveRenameOrLinks },
    };
    for (const auto &fileSystem : fileSystems) {
        SCOPED_TRACE(fileSystem.name);
        tmp.writeFile("folder/a", "a");
        tmp.writeFile("folder/b", "b");
        ASSERT_EQ(fileSystem.run([&] {
            EXPECT_FALSE(folder.rename("a", "b"));
            EXPECT_FALSE(folder.rename("a", "link"));
            EXPECT_FALSE(folder.rename("a", "dangling"));
            EXPECT_TRUE(folder.rename("a", "c"));
        }),
            QString());
        EXPECT_EQ(tmp.readFile("folder/b"), "b");
        EXPECT_EQ(tmp.readFile("folder/c"), "a");
        EXPECT_FALSE(QFileInfo::exists(folder.filePath("a")));
        EXPECT_TRUE(QFileInfo(folder.filePath("link")).isSymLink());
        EXPECT_TRUE(QFileInfo(folder.filePath("dangling")).isSymLink());
        EXPECT_EQ(tmp.readFile("outside/secret"), "secret");
        EXPECT_FALSE(QFileInfo::exists(tmp.filePath("outside/created")));
        ASSERT_TRUE(folder.remove("c"));
    }

    EXPECT_TRUE(folder.remove("link"));
    EXPECT_FALSE(QFileInfo(folder.filePath("link")).isSymLink());
    EXPECT_EQ(tmp.readFile("outside/secret"), "secret");
    EXPECT_TRUE(folder.remove("link")); // gone already
}

// A subfolder is reached only when it is one; a link to a folder is not walked into, nor emptied.
TEST_F(FolderHandleTest, SubfoldersAndTreesFollowNoLink)
{
    tmp.writeFile("folder/tree/a/b/file", "x");
    tmp.writeFile("folder/tree/.hidden", "x");
    ASSERT_TRUE(QFile::link(tmp.filePath("outside"), folder.filePath("tree/a/outsidelink")));
    ASSERT_TRUE(QFile::link(tmp.filePath("outside"), folder.filePath("linked")));

    QString error;
    EXPECT_FALSE(folder.folder("linked", &error).isOpen());
    EXPECT_EQ(error, "folder to open is a symbolic link");
    EXPECT_TRUE(folder.folder("tree").folder("a").isOpen());

    EXPECT_TRUE(folder.removeTree("tree"));
    EXPECT_TRUE(folder.removeTree("linked"));
    EXPECT_FALSE(QFileInfo::exists(folder.filePath("tree")));
    EXPECT_FALSE(QFileInfo(folder.filePath("linked")).isSymLink());
    EXPECT_EQ(tmp.readFile("outside/secret"), "secret");
    EXPECT_TRUE(folder.removeTree("missing"));

    const FolderHandle made = folder.makeFolder("made", 0700);
    ASSERT_TRUE(made.isOpen());
    EXPECT_EQ(made.path(), folder.filePath("made"));
    EXPECT_TRUE(folder.makeFolder("made", 0700).isOpen()); // there already
}

// A bounded read takes a file of the bound whole and refuses one byte more, or what is no regular file.
TEST_F(FolderHandleTest, ReadsAWholeFileUpToItsBound)
{
    tmp.writeFile("folder/fits", QByteArray(100, 'x'));
    tmp.writeFile("folder/large", QByteArray(101, 'x'));
    QByteArray content;
    EXPECT_EQ(folder.readFile("fits", 100, &content), QString());
    EXPECT_EQ(content, QByteArray(100, 'x'));
    EXPECT_EQ(folder.readFile("large", 100, &content), "file is larger than 100 bytes");
    EXPECT_TRUE(content.isEmpty());
    EXPECT_EQ(readRegularFile(QStringLiteral("/dev/zero"), 100, &content), "file to open is not a regular file");
    EXPECT_EQ(readRegularFile(folder.filePath("fits"), 100, &content), QString());
    EXPECT_EQ(content.size(), 100);
}
