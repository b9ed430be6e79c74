/*
 * Tests asUser with real system calls: as root it makes folders whose modes admit one user or
 * group, tries them as the unprivileged user, and compares the process's ids and groups before and
 * after. Without root there is no switch to observe, and the test is skipped.
 */
#include "asuser.h"
#include "tempdir.h"

#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using AsUser = vek::test::TempDirTest;

std::vector<gid_t> groups()
{
    // With size 0 getgroups only returns the count; the second call fills the list.
    std::vector<gid_t> all(std::size_t(std::max(::getgroups(0, nullptr), 0)));
    all.resize(std::size_t(std::max(::getgroups(int(all.size()), all.data()), 0)));
    return all;
}

// The work has the user's rights only: neither root's groups nor its real ids lend it more, while the user's
// own group still counts. Root's ids and groups are back after it.
TEST_F(AsUser, LendsTheWorkNoneOfRootsRights)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "switching to another user needs root";
    const uid_t user = 65534;
    const struct passwd *account = ::getpwuid(user);
    ASSERT_NE(account, nullptr);
    const gid_t userGroup = account->pw_gid;
    // Lets the user pass through the parent, so a refusal comes from the folder under test.
    ASSERT_EQ(::chmod(QFile::encodeName(tmp.path()).constData(), 0711), 0);
    const auto folder = [this](const QString &name, gid_t group, mode_t mode) {
        const QByteArray path = QFile::encodeName(tmp.mkdir(name));
        EXPECT_EQ(::chown(path.constData(), 0, group), 0);
        EXPECT_EQ(::chmod(path.constData(), mode), 0);
        return path;
    };
    const auto opens = [](const QByteArray &path) {
        const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
        return fd >= 0;
    };
    // Mode 0070 gives owner and others nothing, so group membership alone decides.
    const QByteArray rootsGroup = folder("rootsgroup", 0, 0070);
    const QByteArray usersGroup = folder("usersgroup", userGroup, 0070);
    folder("rootsonly", 0, 0700);
    // access() goes by the real ids, so this row would fail if only the effective ones were
    // switched.
    const QByteArray below = QFile::encodeName(tmp.writeFile("rootsonly/file", "x"));

    const struct
    {
        const char *name;
        std::function<bool()> allowed;
        bool expected;
    } rows[] = {
        { "a folder that only group root may enter", [&] { return opens(rootsGroup); }, false },
        { "a folder of the user's own group", [&] { return opens(usersGroup); }, true },
        { "access() below a folder that only root may search", [&] { return ::access(below.constData(), F_OK) == 0; },
            false },
    };
    const uid_t ids[] = { ::getuid(), ::geteuid() };
    const gid_t groupIds[] = { ::getgid(), ::getegid() };
    const std::vector<gid_t> rootGroups = groups();
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Starts as the wrong answer, so the row also fails when asUser does not run the work.
        bool allowed = !row.expected;
        vek::test::asUser(user, [&] { allowed = row.allowed(); });
        EXPECT_EQ(allowed, row.expected);
        EXPECT_EQ(::getuid(), ids[0]);
        EXPECT_EQ(::geteuid(), ids[1]);
        EXPECT_EQ(::getgid(), groupIds[0]);
        EXPECT_EQ(::getegid(), groupIds[1]);
        EXPECT_EQ(groups(), rootGroups);
    }
}

} // namespace
