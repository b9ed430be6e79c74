/*
 * Runs a callback on a new thread under a seccomp filter that makes chosen file system calls fail.
 * filter() builds the program from one block per system call, and a call that matches no block
 * reaches the final allow. The thread installs the filter before it runs the callback, and the
 * caller waits for it to finish.
 */
#include "plainfilesystem.h"

#include <cerrno>
#include <cstddef>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vek::test {

namespace {

#if defined(__x86_64__)
constexpr __u32 Architecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr __u32 Architecture = AUDIT_ARCH_AARCH64;
#else
#error "the architecture's audit identifier is missing here"
#endif
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "an argument's low word is read at its offset");

constexpr __u32 argument(int index)
{
    // Arguments are 64-bit slots after a 16-byte header, so argument(4) is 16 + 8 * 4 = 48.
    return __u32(offsetof(seccomp_data, args) + sizeof(__u64) * size_t(index));
}

sock_filter load(__u32 offset)
{
    return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset);
}

sock_filter answer(__u32 value)
{
    return BPF_STMT(BPF_RET | BPF_K, value);
}

sock_filter failWith(int error)
{
    return answer(SECCOMP_RET_ERRNO | (__u32(error) & SECCOMP_RET_DATA));
}

// The rule's body runs for the system call number only, and ends in an answer.
void addRule(std::vector<sock_filter> &program, long number, const std::vector<sock_filter> &body)
{
    program.push_back(load(offsetof(seccomp_data, nr)));
    // Another call number jumps over the whole body. The distance is an 8-bit field, so a body may
    // hold at most 255 instructions.
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __u32(number), 0, __u8(body.size())));
    program.insert(program.end(), body.begin(), body.end());
}

std::vector<sock_filter> filter()
{
    // Call numbers differ between architectures, so calls made through another one are allowed
    // without looking at the number.
    std::vector<sock_filter> program {
        load(offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, Architecture, 1, 0),
        answer(SECCOMP_RET_ALLOW),
    };
    // Argument 4 holds the flags: 0 is a plain rename and passes, while RENAME_NOREPLACE gets
    // EINVAL.
    addRule(program, SYS_renameat2,
        { load(argument(4)), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1), answer(SECCOMP_RET_ALLOW),
            failWith(EINVAL) });
    addRule(program, SYS_linkat, { failWith(EPERM) });
#ifdef SYS_link
    addRule(program, SYS_link, { failWith(EPERM) });
#endif
    const auto refuseTemporary = [](int flagsArgument) {
        // O_TMPFILE contains the O_DIRECTORY bit, which is masked out so that opening an ordinary
        // directory still works.
        return std::vector<sock_filter> { load(argument(flagsArgument)),
            BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, __u32(O_TMPFILE & ~O_DIRECTORY), 0, 1), failWith(EOPNOTSUPP),
            answer(SECCOMP_RET_ALLOW) };
    };
    addRule(program, SYS_openat, refuseTemporary(2));
#ifdef SYS_open
    addRule(program, SYS_open, refuseTemporary(1));
#endif
    program.push_back(answer(SECCOMP_RET_ALLOW));
    return program;
}

} // namespace

QString runWithoutExclusiveRenameOrLinks(const std::function<void()> &work)
{
    QString refusal;
    // A filter set without synchronising threads holds for its own thread only, and cannot be taken off again.
    std::thread restricted([&] {
        std::vector<sock_filter> program = filter();
        const sock_fprog described { static_cast<unsigned short>(program.size()), program.data() };
        // Without privileges, the kernel accepts a filter only after no_new_privs is set. If
        // either call fails, work does not run.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0
            || ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &described) != 0) {
            refusal = QStringLiteral("no system call filter: %1").arg(qt_error_string(errno));
            return;
        }
        // An exception must not leave work, since on this thread it would terminate the program.
        work();
    });
    restricted.join();
    return refusal;
}

} // namespace vek::test
