#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

namespace vek::test {

// Runs work as the unprivileged user while the test runs as root: with the user's ids, real and effective
// (so that access() answers for the user too), its primary group and its own groups as the supplementary
// ones, so that none of root's ids or groups lends it a right that the user lacks. The saved ids stay root's,
// through which root's ids and groups come back after it. A test that runs as a user already runs it as
// itself. The ids are the whole process's: nothing may run meanwhile on other threads that needs root.
inline void asUser(uid_t user, const std::function<void()> &work)
{
    if (::geteuid() != 0) {
        work();
        return;
    }
    const struct passwd *account = ::getpwuid(user);
    if (!account) {
        ADD_FAILURE() << "no account with user id " << user;
        return;
    }
    const std::string name = account->pw_name;
    const gid_t group = account->pw_gid;
    std::vector<gid_t> groups(16);
    int count = int(groups.size());
    while (::getgrouplist(name.c_str(), group, groups.data(), &count) < 0)
        groups.resize(std::size_t(count));
    groups.resize(std::size_t(count));
    std::vector<gid_t> rootGroups(std::size_t(std::max(::getgroups(0, nullptr), 0)));
    if (::getgroups(int(rootGroups.size()), rootGroups.data()) != int(rootGroups.size())) {
        ADD_FAILURE() << "getgroups: " << std::strerror(errno);
        return;
    }

    // Groups first and the user ids last, since only root may change them; back in the reverse order.
    struct Back
    {
        uid_t realUser;
        gid_t realGroup;
        gid_t group;
        std::vector<gid_t> groups;
        int steps = 0;
        ~Back()
        {
            if ((steps > 2 && ::setresuid(realUser, 0, -1) != 0)
                || (steps > 1 && ::setresgid(realGroup, group, -1) != 0)
                || (steps > 0 && ::setgroups(groups.size(), groups.data()) != 0))
                std::abort();
        }
    } back { ::getuid(), ::getgid(), ::getegid(), rootGroups };
    const auto step = [&back](bool done, const char *call) {
        if (!done)
            ADD_FAILURE() << call << ": " << std::strerror(errno);
        back.steps += done ? 1 : 0;
        return done;
    };
    if (step(::setgroups(groups.size(), groups.data()) == 0, "setgroups")
        && step(::setresgid(group, group, -1) == 0, "setresgid") && step(::setresuid(user, user, -1) == 0, "setresuid"))
        work();
}

} // namespace vek::test
