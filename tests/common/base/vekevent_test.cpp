/*
 * Checks what a VEKEvent carries when built directly and when postVEKEvent() sends it from another
 * thread. Without a topic given, the posted event arrives with its own name as the topic, and a
 * RecordingReceiver in the test's thread keeps it for comparison.
 */
#include "common/base/vekevent.h"
#include "fakes/recordingreceiver.h"
#include "waituntil.h"

#include <QObject>
#include <QThread>

#include <gtest/gtest.h>

namespace {

using vek::VEKEvent;

TEST(VEKEvent, ConstructedWithoutTopicOrSender)
{
    const VEKEvent event(vek::event::ImportConfigIgnition);
    EXPECT_EQ(int(event.type()), 1000);
    EXPECT_EQ(event.name, QStringLiteral("IMPORT_CONFIG_IGNITION"));
    EXPECT_TRUE(event.topic.isEmpty());
    EXPECT_EQ(event.sender, nullptr);
    EXPECT_TRUE(event.data.isEmpty());
}

TEST(VEKEvent, PostedFromAnotherThreadArrivesWithTopicAndSender)
{
    vek::test::RecordingReceiver receiver;
    QObject raiser;
    const QVariantMap data { { "engine.state", "production" }, { "engine", "e1" } };
    QThread *thread = QThread::create([&] { vek::postVEKEvent(&receiver, &raiser, vek::event::UpdateEngine, data); });
    thread->start();
    // The thread must have ended before it is deleted, and its lambda works on this test's locals
    // by reference.
    ASSERT_TRUE(thread->wait(5000));
    delete thread;

    ASSERT_TRUE(vek::test::waitUntil([&] { return !receiver.events().isEmpty(); }, 5000));
    const auto event = receiver.events().constFirst();
    EXPECT_EQ(event.name, QStringLiteral("EVENT_UPDATE_ENGINE"));
    EXPECT_EQ(event.topic, event.name);
    EXPECT_EQ(event.sender, &raiser);
    EXPECT_EQ(event.data, data);
}

} // namespace
