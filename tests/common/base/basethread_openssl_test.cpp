#include "common/base/basethread.h"

#include <QDeadlineTimer>

#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

// What OpenSSL holds of the heap, counted through its memory functions. They can be set only before its
// first allocation, hence at static initialisation, and hence a program of the test's own.
std::atomic<long> g_held { 0 };

void *countedMalloc(size_t size, const char *, int)
{
    void *block = std::malloc(size);
    if (block)
        ++g_held;
    return block;
}

void *countedRealloc(void *old, size_t size, const char *, int)
{
    if (size == 0) {
        if (old) {
            std::free(old);
            --g_held;
        }
        return nullptr;
    }
    void *block = std::realloc(old, size);
    if (block && !old)
        ++g_held;
    return block;
}

void countedFree(void *block, const char *, int)
{
    if (block) {
        std::free(block);
        --g_held;
    }
}

const bool g_counting = CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree) == 1;

// Trivially destructible, so that the thread still ending at the program's end finds it.
std::atomic<bool> g_exitReleased { false };

// Holds the worker in its exit after its owner's wait has returned: a thread_local's destructor runs before
// those of the thread-specific data, where OpenSSL frees a thread's state on its own. The count is taken
// while the hold lasts.
struct ExitHold
{
    bool armed = false;
    ~ExitHold()
    {
        if (!armed)
            return;
        const QDeadlineTimer deadline(30000);
        while (!g_exitReleased && !deadline.hasExpired())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};
thread_local ExitHold t_exitHold;

void useOpenSsl()
{
    unsigned char bytes[16];
    ASSERT_EQ(RAND_bytes(bytes, sizeof bytes), 1); // the thread's random generators
    ERR_raise(ERR_LIB_USER, ERR_R_INTERNAL_ERROR); // its error queue
}

class OpenSslWorker : public vek::BaseThread
{
protected:
    void execute() override
    {
        t_exitHold.armed = true;
        useOpenSsl();
    }
};

TEST(BaseThreadTest, OpenSslStateOfTheThreadIsFreedBeforeItsWaitReturns)
{
    ASSERT_TRUE(g_counting) << "OpenSSL allocated before the counting memory functions were set";
    useOpenSsl(); // what OpenSSL sets up once for all threads
    ERR_clear_error();
    const long before = g_held;

    OpenSslWorker worker;
    worker.start();
    worker.stopAndWait();
    EXPECT_EQ(g_held, before);
    g_exitReleased = true;
}

} // namespace
