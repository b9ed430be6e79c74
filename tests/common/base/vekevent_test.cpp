#include "common/base/vekevent.h"

#include "waituntil.h"

#include <QObject>
#include <QThread>

#include <gtest/gtest.h>

namespace {

using vek::VEKEvent;

// Keeps what it was given, as the host's receiver would read it.
class Receiver : public QObject
{
public:
    bool event(QEvent *event) override
    {
        if (event->type() != QEvent::Type(1000))
            return QObject::event(event);
        auto *internal = static_cast<VEKEvent *>(event);
        name = internal->name;
        topic = internal->topic;
        data = internal->data;
        sender = internal->sender;
        received = true;
        return true;
    }

    bool received = false;
    QString name;
    QString topic;
    QVariantMap data;
    QObject *sender = nullptr;
};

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
    Receiver receiver;
    QObject raiser;
    const QVariantMap data { { "engine.state", "production" }, { "engine", "e1" } };
    QThread *thread = QThread::create([&] { vek::postVEKEvent(&receiver, &raiser, vek::event::UpdateEngine, data); });
    thread->start();
    ASSERT_TRUE(thread->wait(5000));
    delete thread;

    ASSERT_TRUE(vek::test::waitUntil([&] { return receiver.received; }, 5000));
    EXPECT_EQ(receiver.name, QStringLiteral("EVENT_UPDATE_ENGINE"));
    EXPECT_EQ(receiver.topic, receiver.name);
    EXPECT_EQ(receiver.sender, &raiser);
    EXPECT_EQ(receiver.data, data);
}

} // namespace
