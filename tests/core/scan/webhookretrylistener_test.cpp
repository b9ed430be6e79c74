/*
 * Checks how a listener turns the webhook configuration into retry settings and a transfer
 * timeout. The tests feed it in two ways: through the fixture's store, which delivers on
 * registration and on a change, and by calling onConfig directly. Results are read back through
 * the listener's getters, joined into one string so that a single comparison covers four values.
 * The last test runs writers and readers in parallel on one listener.
 */
#include "common/rest/settingsfixture.h"
#include "common/rest/webhookvalidator.h"
#include "core/scan/webhookretrylistener.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace vek::test;
using vek::core::WebhookRetrylistener;

// "maxretrytime,delayduration,delayprogression,transfertimeout" as the senders read them.
QString settings(const WebhookRetrylistener &listener)
{
    // Starting at -1 makes an output that retrySettings leaves unwritten show up in the compared
    // string.
    int retries = -1;
    int delay = -1;
    int progression = -1;
    listener.retrySettings(retries, delay, progression);
    return QString("%1,%2,%3,%4").arg(retries).arg(delay).arg(progression).arg(listener.transferTimeout());
}

class WebhookRetrylistenerTest : public StoreFixture
{
protected:
    WebhookRetrylistener listener;
};

TEST_F(WebhookRetrylistenerTest, RegistrationDeliversTheStoredValue)
{
    struct Row
    {
        const char *name;
        QString stored; // null: nothing stored
        QString expected;
    };
    const Row rows[] = {
        { "all four", R"({"maxretrytime": 5, "delayduration": 200, "delayprogression": 300, "transfertimeout": 4000})",
            "5,200,300,4000" },
        { "no maxretrytime", R"({"delayduration": 70, "delayprogression": 80, "transfertimeout": 1000})",
            "0,70,80,1000" },
        { "only transfertimeout", R"({"transfertimeout": 5000})", "0,0,0,5000" },
        { "not a number", R"({"maxretrytime": "many", "delayduration": 70, "delayprogression": 80})", "0,70,80,0" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        WebhookRetrylistener fresh;
        // Pins the values held before any delivery. They differ from each row's expected string,
        // so the later comparison can't pass unless addListener delivers. A missing or non-numeric
        // key then gives 0, not these defaults: "many" turns 3 into 0.
        EXPECT_EQ(settings(fresh), "3,1000,1000,0");
        freshTable("/admin/config/webhook", row.stored);
        store->addListener(&fresh);
        EXPECT_EQ(settings(fresh), row.expected);
        // Needed on each pass because fresh dies at the end of the loop body while the store was
        // given its address.
        store = std::make_unique<vek::rest::ConfigDb>(&storage, audit.get()); // forgets the listener
    }
}

TEST_F(WebhookRetrylistenerTest, ChangesReachTheListenerOfTheirKeyOnly)
{
    EXPECT_EQ(listener.keys(), QStringList { "/admin/config/webhook" });
    freshTable("/admin/config/webhook", R"({"transfertimeout": 5000})");
    store->registerValidator("/admin/config/webhook", new vek::rest::WebhookValidator);
    store->addListener(&listener);

    QString error;
    ASSERT_TRUE(store->setConfiguration("/admin/config/webhook",
        { { "maxretrytime", 4 }, { "delayduration", 50 }, { "delayprogression", 60 }, { "transfertimeout", 7000 } },
        QString(), &error))
        << error.toStdString();
    EXPECT_EQ(settings(listener), "4,50,60,7000");

    // Bypasses the store, so the listener itself has to ignore a key that is not its own.
    listener.onConfig("/admin/config/user", { { "maxretrytime", 9 }, { "transfertimeout", 9000 } });
    EXPECT_EQ(settings(listener), "4,50,60,7000");
}

// Writers switch between two settings whose three retry values are alike; a reader that sees two different
// values has read a mix of two settings.
TEST_F(WebhookRetrylistenerTest, ReadersNeverSeeAMixOfTwoSettings)
{
    constexpr int Readers = 8;
    constexpr int Writes = 2000;
    constexpr int Reads = 4000;
    // Without this first write, a reader that runs before the writers would see 3,1000,1000 and
    // count it as a mix.
    listener.onConfig("/admin/config/webhook",
        { { "maxretrytime", 1 }, { "delayduration", 1 }, { "delayprogression", 1 }, { "transfertimeout", 1 } });
    std::atomic<int> mixed { 0 };
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([this, w] {
            for (int i = 0; i < Writes; ++i) {
                // The writers start on opposite values: at i = 0, w = 0 gives 2 and w = 1 gives 1,
                // then both alternate.
                const int n = (i + w) % 2 ? 1 : 2;
                listener.onConfig("/admin/config/webhook",
                    { { "maxretrytime", n }, { "delayduration", n }, { "delayprogression", n },
                        { "transfertimeout", n } });
            }
        });
    }
    for (int r = 0; r < Readers; ++r) {
        threads.emplace_back([this, &mixed] {
            for (int i = 0; i < Reads; ++i) {
                int retries = 0;
                int delay = 0;
                int progression = 0;
                listener.retrySettings(retries, delay, progression);
                if (retries != delay || delay != progression)
                    ++mixed;
                // This is a separate call, so a write may fall between it and retrySettings.
                // Retries 1 with timeout 2 is therefore legitimate, and only the range is checked.
                const int timeout = listener.transferTimeout();
                if (timeout != 1 && timeout != 2)
                    ++mixed;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(mixed.load(), 0);
}

} // namespace
