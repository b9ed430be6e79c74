#include "core/agent/nsh2client.h"

#include "common/base/extensionmanager.h"
#include "common/log/logger.h"

#include "fakes/fakemodule.h"
#include "fakes/recordingoutput.h"
#include "support/tempdir.h"
#include "support/waituntil.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using vek::core::Nsh2Client;
using vek::test::FakeModule;
using vek::test::RecordingOutput;
using vek::test::TempDir;

class Nsh2ClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fake.reset();
        host.addModule("nsh2", FakeModule::libraryPath(), false);
        log = RecordingOutput::install(Log::Debug);
    }
    void TearDown() override { fake.reset(); }

    // The one request of the set-up: method 1011 booked under "mid", with an empty input.
    void expectBooked()
    {
        const QList<FakeModule::Call> calls = fake.calls("nsh2");
        ASSERT_EQ(calls.size(), 1);
        EXPECT_EQ(calls[0].kind, FakeModule::Kind::Book);
        EXPECT_EQ(
            calls[0].request, (QVariantMap { { "module", "nsh2" }, { "mid", 1011 }, { "input", QVariantMap() } }));
        EXPECT_EQ(fake.bookingCount("nsh2", 1011), 1);
    }

    FakeModule &fake = FakeModule::instance();
    vek::Extension::ExtensionManager host;
    RecordingOutput *log = nullptr;
    TempDir tmp;
};

TEST_F(Nsh2ClientTest, SetupLeavesAnEmptyWorkDirectoryAndBooksMethod1011)
{
    struct Row
    {
        const char *name;
        QString directory; // under the temporary directory
        bool exists;
        QStringList files; // there before the set-up
    };
    const Row rows[] = {
        { "with files", "work", true, { "work/a.bin", "work/sub/b.bin", "work/.hidden" } },
        { "missing with parents", "x/y/work", false, {} },
        { "already empty", "empty", true, {} },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fake.reset();
        if (row.exists)
            tmp.mkdir(row.directory);
        for (const QString &file : row.files)
            tmp.writeFile(file, "data");
        const QString path = tmp.filePath(row.directory);

        Nsh2Client client(path);
        client.setup(&host);

        EXPECT_TRUE(QFileInfo(path).isDir());
        EXPECT_TRUE(
            QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty());
        expectBooked();
        // The module's records need nothing from the client.
        EXPECT_TRUE(fake.deliver("nsh2", 1011, { { { "rc", 0 }, { "path", "share/file" } } }));
    }
    ASSERT_TRUE(log->settle());
    EXPECT_FALSE(log->contains(4727));
}

// Runs the work as a child process whose root directory is `root`, so that a wipe of "/" stays inside it;
// answers the child's exit code, or -1 when it did not end in time.
int runUnderRoot(const QString &root, const std::function<bool()> &work)
{
    const QByteArray rootPath = QFile::encodeName(root);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chroot(rootPath.constData()) != 0 || chdir("/") != 0)
            _exit(3);
        _exit(work() ? 0 : 1);
    }
    int status = 0;
    if (!vek::test::waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30000)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct RefusedRow
{
    const char *name;
    QString path;
    QString reason;
    QString linkTarget = {}; // when set, the path is a link made under the temporary directory
};

class Nsh2ClientRefusalTest : public Nsh2ClientTest, public ::testing::WithParamInterface<RefusedRow>
{
};

// An empty or relative path names the working directory or one under it, and so does a link to it: all
// are left alone.
TEST_P(Nsh2ClientRefusalTest, WorkingDirectoryPathsAreRefusedAndLeftAlone)
{
    const RefusedRow &row = GetParam();
    const QString cwd = tmp.mkdir("cwd");
    tmp.writeFile("cwd/keep.txt", "keep");
    tmp.writeFile("cwd/work/keep.txt", "keep");
    QString path = row.path;
    if (!row.linkTarget.isEmpty()) {
        path = tmp.filePath(row.path);
        ASSERT_TRUE(QFile::link(row.linkTarget, path));
    }
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(cwd));

    Nsh2Client client(path);
    client.setup(&host);
    ASSERT_TRUE(QDir::setCurrent(previous));

    EXPECT_TRUE(QFile::exists(tmp.filePath("cwd/keep.txt")));
    EXPECT_TRUE(QFile::exists(tmp.filePath("cwd/work/keep.txt")));
    ASSERT_TRUE(log->settle());
    const Log::log_info_ptr record = log->find(4727);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->level, Log::Error);
    EXPECT_EQ(record->category, "core.config");
    EXPECT_EQ(record->message, "Network storage work directory refused");
    EXPECT_EQ(record->params, (Log::LogParams { { "path", path }, { "reason", row.reason } }));
    // The host is kept and the booking made all the same.
    expectBooked();
}

INSTANTIATE_TEST_SUITE_P(Paths, Nsh2ClientRefusalTest,
    ::testing::Values(RefusedRow { "Empty", "", "empty path" }, RefusedRow { "Relative", "work", "relative path" },
        RefusedRow { "DotRelative", "./work/..", "relative path" },
        RefusedRow { "LinkToIt", "link", "symbolic link", "cwd" }),
    [](const ::testing::TestParamInfo<RefusedRow> &info) { return std::string(info.param.name); });

// The root is tried in a child whose root directory is a temporary one, so that a fault wipes that only.
// The links point within it even seen from outside.
TEST_F(Nsh2ClientTest, RootIsRefusedAndLeftAlone)
{
    const struct
    {
        const char *name;
        QString path;
    } rows[] = {
        { "root", "/" },
        { "root by dot-dot", "/sub/.." },
        { "double slash", "//" },
        { "link to the root", "/to-root" },
        { "link to the root with a trailing slash", "/to-root/" },
        { "link to an ancestor", "/sub/to-parent" },
        { "dot-dot after a link to the root", "/sub/work/to-root/.." },
    };
    tmp.writeFile("keep.txt", "keep");
    tmp.writeFile("sub/keep.txt", "keep");
    tmp.mkdir("sub/work");
    ASSERT_TRUE(QFile::link(".", tmp.filePath("to-root")));
    ASSERT_TRUE(QFile::link(".", tmp.filePath("sub/to-parent")));
    ASSERT_TRUE(QFile::link("../..", tmp.filePath("sub/work/to-root")));
    ASSERT_TRUE(log->settle()); // the output thread does not follow into the child: leave it idle
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const int code = runUnderRoot(tmp.path(), [&] {
            vek::Extension::ExtensionManager nobody;
            Nsh2Client(row.path).setup(&nobody);
            return QFile::exists("/keep.txt") && QFile::exists("/sub/keep.txt");
        });
        EXPECT_EQ(code, 0) << "3: the child could not change its root; 1: the root was wiped";
        EXPECT_TRUE(QFile::exists(tmp.filePath("keep.txt")));
    }
}

TEST(MakeLogParameterTest, ValueInQtsDebugForm)
{
    struct Row
    {
        const char *name;
        QVariant value;
        QString text;
    };
    const Row rows[] = {
        { "string", QStringLiteral("abc"), R"(QVariant(QString, "abc"))" },
        { "number", 42, "QVariant(int, 42)" },
        { "list", QVariantList { 1, "b" },
            R"(QVariant(QVariantList, QList(QVariant(int, 1), QVariant(QString, "b"))))" },
        { "map", QVariantMap { { "k", 1.5 } }, R"(QVariant(QVariantMap, QMap(("k", QVariant(double, 1.5)))))" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(vek::core::makeLogParameter("key", row.value), (QPair<QString, QString>("key", row.text)));
    }
}

} // namespace
