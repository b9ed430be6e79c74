/*
 * Tests the handler that gives a user one download identifier, to be redeemed once from the same
 * address. The handler lives on its own event-loop thread, and the test thread calls it by
 * emitting its signals, which fill in a result through a pointer before the emit returns. Age is
 * measured on a manual clock while the clean-up timer runs in real time, so the tests move the
 * clock and then wait for a tick. Log records show when that timer starts and stops.
 */
#include "common/base/eventloopthread.h"
#include "common/base/sanitizerannotations.h"
#include "common/log/log.h"
#include "common/rest/downloadhandler.h"
#include "fakes/recordingoutput.h"
#include "manualclock.h"
#include "waituntil.h"

#include <gtest/gtest.h>

#include <memory>

namespace vek::test {
namespace {

// The handler on its own event-loop thread; the test thread is the client.
class DownloadHandlerTest : public ::testing::Test
{
protected:
    void SetUp() override { recorder = RecordingOutput::install(Log::Dump); }
    void TearDown() override
    {
        // Null if the test never called start().
        if (handler) {
            // Its timer must die on its own thread.
            vek::invokeBlocking(handler.get(), [this] { handler.reset(); });
        }
        // Stopped only after the handler is gone, because destroying it needs the event loop still
        // running.
        owner.stopAndWait();
        Log::Logger::instance()->removeAllOutputs();
    }
    void start(int intervalMs = rest::DownloadHandler::CleanUpIntervalMs)
    {
        // The handler is created on the test thread and then handed over; moveToThread has to be
        // called from the thread the object currently belongs to.
        owner.start();
        handler = std::make_unique<rest::DownloadHandler>(&clock, intervalMs);
        handler->moveToThread(&owner);
    }
    bool add(quint64 user, const QString &id, const QString &ip)
    {
        bool result = false;
        {
            const SanitizerCallerHop hop(handler.get());
            emit handler->addDownloadId_signal(user, id, ip, &result);
        }
        return result;
    }
    bool withdraw(quint64 user)
    {
        bool result = false;
        {
            const SanitizerCallerHop hop(handler.get());
            emit handler->removeDownloadId_signal(user, &result);
        }
        return result;
    }
    quint64 redeem(const QString &id, const QString &ip)
    {
        // Neither a user of these tests nor the 0 for "not found", so a result that was never
        // written fails either expectation.
        quint64 user = 99;
        {
            const SanitizerCallerHop hop(handler.get());
            emit handler->getUserIdForDownload_signal(id, ip, &user);
        }
        return user;
    }
    // The ids of the timer messages logged so far, in order.
    QList<quint64> timerMessages()
    {
        EXPECT_TRUE(recorder->settle());
        QList<quint64> ids;
        for (const Log::log_info_ptr &info : recorder->records()) {
            // 3810 comes when the first identifier is stored and 3812 when the last one goes. The
            // clean-up message 3811 is left out, so it cannot disturb the exact lists compared
            // below.
            if (info->msgid == 3810 || info->msgid == 3812)
                ids.append(info->msgid);
        }
        return ids;
    }

    RecordingOutput *recorder = nullptr;
    ManualClock clock;
    EventLoopThread owner;
    std::unique_ptr<rest::DownloadHandler> handler;
};

TEST_F(DownloadHandlerTest, RegisterRedeemWithdraw)
{
    start();
    EXPECT_TRUE(add(7, "abc", "10.0.0.1"));
    // A user holds one identifier at a time; a second is refused and does not replace the first.
    EXPECT_FALSE(add(7, "other", "10.0.0.1"));
    ASSERT_TRUE(recorder->settle());
    const Log::log_info_ptr refused = recorder->find(3809);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->level, Log::Warning);
    EXPECT_EQ(RecordingOutput::field(*refused, "userId"), "7");
    EXPECT_EQ(redeem("other", "10.0.0.1"), 0u);
    EXPECT_EQ(redeem("abc", "10.0.0.1"), 7u); // the first identifier stayed

    const struct
    {
        const char *name;
        const char *registeredFrom;
        const char *id;
        const char *redeemedFrom;
        bool answered;
    } rows[] = {
        { "same address", "10.0.0.1", "abc", "10.0.0.1", true },
        { "other address", "10.0.0.1", "abc", "10.0.0.2", false },
        { "loopback v4 to v6", "127.0.0.1", "abc", "::1", true },
        { "loopback v6 to v4", "::1", "abc", "127.0.0.1", true },
        { "mapped form is no loopback", "127.0.0.1", "abc", "::ffff:127.0.0.1", false },
        { "other letter case", "10.0.0.1", "ABC", "10.0.0.1", false },
        { "prefix only", "10.0.0.1", "ab", "10.0.0.1", false },
    };
    // Each row starts with nothing stored for user 7: the last redeem removes what a refused try
    // left behind. Without it the next add would be refused.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(add(7, "abc", row.registeredFrom));
        EXPECT_EQ(redeem(row.id, row.redeemedFrom), row.answered ? 7u : 0u);
        // Redeemed once: a second try finds nothing; a refused try left it in place.
        EXPECT_EQ(redeem("abc", row.registeredFrom), row.answered ? 0u : 7u);
    }

    EXPECT_TRUE(add(8, "w", "10.0.0.1"));
    EXPECT_TRUE(withdraw(8));
    EXPECT_FALSE(withdraw(8));
    EXPECT_EQ(redeem("w", "10.0.0.1"), 0u);
}

TEST_F(DownloadHandlerTest, TimerRunsWhileIdentifiersAreStored)
{
    start(20);
    add(1, "a", "10.0.0.1");
    add(2, "b", "10.0.0.1");
    EXPECT_EQ(timerMessages(), (QList<quint64> { 3810 }));
    redeem("a", "10.0.0.1");
    // "b" is still stored, so the timer keeps running and no new message appears.
    EXPECT_EQ(timerMessages(), (QList<quint64> { 3810 }));
    withdraw(2);
    EXPECT_EQ(timerMessages(), (QList<quint64> { 3810, 3812 }));
    add(3, "c", "10.0.0.1");
    redeem("c", "10.0.0.1");
    EXPECT_EQ(timerMessages(), (QList<quint64> { 3810, 3812, 3810, 3812 }));
    // Emptied by a clean-up tick.
    add(4, "d", "10.0.0.1");
    clock.advanceMs(10000);
    // The tick that removes "d" leaves nothing stored, which adds the sixth message.
    EXPECT_TRUE(waitUntil([&] { return timerMessages().size() == 6; }, 10000));
    EXPECT_EQ(timerMessages(), (QList<quint64> { 3810, 3812, 3810, 3812, 3810, 3812 }));
}

TEST_F(DownloadHandlerTest, CleanUpTickRemovesIdentifiersTenSecondsOld)
{
    start(20);
    ASSERT_TRUE(add(1, "old", "10.0.0.1"));
    clock.advanceMs(1);
    ASSERT_TRUE(add(2, "young", "10.0.0.1"));
    // The clock now stands 10000 ms past the start: "old" is 10000 ms old and goes, while "young"
    // is 9999 ms old and stays. The limit itself therefore already counts as expired.
    clock.advanceMs(9999);
    // Wait for a tick that saw the moved clock.
    ASSERT_TRUE(recorder->settle());
    recorder->clear();
    // No client call is made while waiting, so the new record comes from the timer.
    ASSERT_TRUE(recorder->waitForCount(1));
    ASSERT_TRUE(recorder->settle());
    const Log::log_info_ptr tick = recorder->find(3811);
    ASSERT_TRUE(tick);
    EXPECT_EQ(tick->level, Log::Warning);
    EXPECT_EQ(redeem("old", "10.0.0.1"), 0u);
    EXPECT_EQ(redeem("young", "10.0.0.1"), 2u);
}

} // namespace
} // namespace vek::test
