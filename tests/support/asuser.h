#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <sys/types.h>
#include <unistd.h>

namespace vek::test {

// Runs work as the unprivileged user while the test runs as root (its effective user id, and back to root
// after it); a test that runs as a user already runs it as itself. The id is the whole process's: nothing
// may run meanwhile on other threads that needs root.
inline void asUser(uid_t user, const std::function<void()> &work)
{
    const bool root = ::geteuid() == 0;
    struct Back
    {
        bool switched;
        ~Back()
        {
            if (switched && ::seteuid(0) != 0)
                std::abort();
        }
    } back { root && ::seteuid(user) == 0 };
    if (root && !back.switched)
        ADD_FAILURE() << "seteuid: " << std::strerror(errno);
    else
        work();
}

} // namespace vek::test
