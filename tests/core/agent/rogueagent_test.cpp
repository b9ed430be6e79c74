// Agents are peers outside the system: none may speak for another.
#include "agentserverfixture.h"

#include "common/communication/basechannel.h"
#include "common/communication/frame.h"
#include "core/agent/datachannelrequest.h"
#include "core/agent/pendingtaskresult.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QProcess>
#include <QTcpServer>
#include <QThread>

#include <gmock/gmock.h>

#include <atomic>

#include <pwd.h>
#include <sys/stat.h>

using namespace vek;
using namespace vek::test;
using core::communication::DataChannelRequest;
using core::communication::PendingTaskResult;

namespace {

std::string jsonText(const QJsonValue &value)
{
    const QJsonDocument document = value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject());
    return document.toJson(QJsonDocument::Compact).toStdString();
}

QJsonArray lowerTypeIds(int group, int count)
{
    QJsonArray ids;
    for (int t = 0; t < count; ++t)
        ids.append(QStringLiteral("t%1%2").arg(group, 2, 10, QLatin1Char('0')).arg(t, 3, 10, QLatin1Char('0')));
    return ids;
}

// A file-type catalogue as the file-type engine reports it: groups of up to 500 types, each with its id,
// description and extensions.
std::string fileTypeCatalogue(int types)
{
    QJsonObject groups;
    for (int g = 0; g * 500 < types; ++g) {
        QJsonArray list;
        for (const QJsonValue &lower : lowerTypeIds(g, std::min(500, types - g * 500))) {
            const QString id = lower.toString().toUpper();
            list.append(QJsonObject {
                { "id", id }, { "description", QStringLiteral("Type %1").arg(id) }, { "extensions", lower } });
        }
        groups.insert(QStringLiteral("G%1").arg(g),
            QJsonObject { { "description", QStringLiteral("Group %1").arg(g) }, { "types", list } });
    }
    return jsonText(groups);
}

// A preference page of 20 options and their defaults.
std::pair<std::string, std::string> preferencePage(const char *prefix)
{
    QJsonArray fields;
    QJsonObject defaults;
    for (int i = 0; i < 20; ++i) {
        const QString id = QStringLiteral("%1_%2").arg(QLatin1String(prefix)).arg(i);
        fields.append(QJsonObject { { "id", id }, { "display_name", QStringLiteral("Option %1").arg(i) },
            { "type", "number" }, { "min", 0 }, { "max", 100 } });
        defaults.insert(id, i);
    }
    return { jsonText(QJsonObject { { "schema", fields } }), jsonText(defaults) };
}

// The control hello of an agent with thirty engines, each listed in full as bench/enginestatus models them: a
// file-type engine with a catalogue of `types` types, an archive engine with its compression features and
// encrypted types, disarm and data-loss engines with their preference pages, and anti-malware engines.
protocol::AgentMsg fullHello(int types)
{
    std::vector<protocol::AgentMsg_Engine> engines;
    const auto add = [&](const std::string &id, unsigned type, const std::string &features) {
        engines.push_back(engineRecord({ id, type }));
        engines.back().set_engine_features(features);
        return &engines.back();
    };
    add("filetype_1_linux", 2, fileTypeCatalogue(types));
    QJsonArray encrypted = lowerTypeIds(0, 10);
    for (const QJsonValue &id : lowerTypeIds(1, 10))
        encrypted.append(id);
    add("archive_1_linux", 11,
        jsonText(QJsonObject { { "compression_support",
            QJsonObject { { "from", lowerTypeIds(0, 200) }, { "to", QJsonArray { "7z", "zip" } } } } }))
        ->set_encrypted_supported_types(jsonText(encrypted));
    QJsonObject conversions;
    for (int g = 1; g < 5; ++g) {
        for (const QJsonValue &id : lowerTypeIds(g, 50))
            conversions.insert(id.toString(), QJsonArray { "pdf", "txt" });
    }
    for (const auto &[id, type, features] : { std::tuple { "disarm_1_linux", 4u, jsonText(conversions) },
             std::tuple { "dlp_1_linux", 7u, std::string(R"({"metadata_removal":["T01000"]})") } }) {
        const auto [schema, defaults] = preferencePage(id);
        auto *engine = add(id, type, features);
        engine->set_pref_schema(schema);
        engine->set_pref_default(defaults);
    }
    add("vulnerability_1_linux", 5, {});
    for (int i = 0; i < 25; ++i)
        add("av" + std::to_string(i) + "_1_linux", 1, {});
    return controlHello(engines);
}

TEST_F(AgentServerTest, StatusWithoutHelloIsDropped)
{
    auto settings = this->settings();
    settings.maxAgentCount = 1;
    start(settings);
    std::atomic<int> crashes { 0 };
    QObject::connect(
        manager, &CoreCommunicationManager::enginecrashed_signal, manager, [&] { ++crashes; }, Qt::DirectConnection);

    auto rogue = tcpAgent();
    const QString rogueId = rogue->tcpAgentId();
    PendingTaskResult waiter(rogueId);
    manager->addPendingTaskResult("t-rogue", &waiter);
    rogue->send({ statusMessage(), resultMessage("t-rogue"), engineCrashed("engine") });
    waitForRecord(663, 3);
    for (const auto &record : records(663))
        EXPECT_EQ(fieldOf(record, "agent"), rogueId);
    EXPECT_EQ(pool.agentCount(), 0) << "a status without hello took a pool slot";
    EXPECT_TRUE(waiter.waitForResults(QDeadlineTimer(0)).empty());
    EXPECT_EQ(crashes, 0);
    manager->removePendingTaskResult("t-rogue");

    // The only slot is still free for an agent that says hello.
    auto agent = localAgent();
    admit(*agent);
    EXPECT_TRUE(records(662).isEmpty());
}

TEST_F(AgentServerTest, ResultForAnotherAgentsTaskIsDropped)
{
    start();
    auto owner = tcpAgent();
    auto rogue = localAgent();
    const QString ownerId = admit(*owner);
    const QString rogueId = admit(*rogue);
    PendingTaskResult waiter(ownerId);
    manager->addPendingTaskResult("t-owner", &waiter);

    rogue->send(resultMessage("t-owner", "forged"));
    const auto warning = waitForRecord(664);
    EXPECT_EQ(fieldOf(warning, "task_id"), "t-owner");
    EXPECT_EQ(fieldOf(warning, "agent"), rogueId);
    EXPECT_EQ(fieldOf(warning, "taskAgent"), ownerId);
    EXPECT_TRUE(waiter.waitForResults(QDeadlineTimer(0)).empty()) << "another agent answered for the owner";

    owner->send(resultMessage("t-owner", "genuine"));
    const auto results = waiter.waitForResults(QDeadlineTimer(WaitMs));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results.front()->send_file().body().data(), "genuine");
    manager->removePendingTaskResult("t-owner");
}

TEST_F(AgentServerTest, DataHelloOnlyFromTheRequestedAgent)
{
    start();
    auto tcpControl = tcpAgent();
    auto localControl = localAgent();
    const QString tcpId = admit(*tcpControl);
    const QString localId = admit(*localControl);

    struct Row
    {
        const char *name;
        QString requestAgent;
        std::function<std::unique_ptr<FakeAgent>()> connect;
    } rows[] = {
        { "TCP from another address", tcpId, [&] { return tcpAgent(QHostAddress(QStringLiteral("127.0.0.2"))); } },
        { "TCP for a local agent's request", localId, [&] { return tcpAgent(); } },
        { "local for a TCP agent's request", tcpId, [&] { return localAgent(); } },
    };
    int refusals = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        DataChannelRequest request(row.requestAgent, QThread::currentThread());
        const QByteArray requestId = QByteArray("request-") + QByteArray::number(refusals);
        manager->addDataChannelRequest(requestId, &request);
        auto rogue = row.connect();
        rogue->send(dataHello(requestId.toStdString()));
        EXPECT_TRUE(rogue->waitForClose(WaitMs)) << "refused channel not closed";
        const auto warning = waitForRecord(665, ++refusals);
        EXPECT_EQ(fieldOf(warning, "workflow"), QString::fromLatin1(requestId));
        EXPECT_EQ(fieldOf(warning, "requestAgent"), row.requestAgent);
        manager->removeDataChannelRequest(requestId);
        EXPECT_FALSE(request.isDelivered());
    }
    EXPECT_TRUE(records(83).isEmpty());
}

TEST_F(AgentServerTest, ARequestTakesOneDataChannel)
{
    start();
    auto control = tcpAgent();
    const QString agentId = admit(*control);
    DataChannelRequest request(agentId, QThread::currentThread());
    manager->addDataChannelRequest("once", &request);
    auto first = tcpAgent();
    first->send(dataHello("once"));
    std::unique_ptr<communication::BaseChannel> channel(request.waitForChannel(QDeadlineTimer(WaitMs)));
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->id(), first->tcpAgentId());

    auto second = tcpAgent();
    second->send(dataHello("once"));
    EXPECT_TRUE(second->waitForClose(WaitMs));
    const auto warning = waitForRecord(666);
    EXPECT_EQ(fieldOf(warning, "agent"), second->tcpAgentId());
    manager->removeDataChannelRequest("once");
    EXPECT_FALSE(request.waitForChannel(QDeadlineTimer(0)));
}

// A frame too long to take closes the channel inside the read pass that queued the hello before it.
TEST_F(AgentServerTest, AHelloReadAsItsChannelClosesIsNotActedOn)
{
    start();
    auto tcpControl = tcpAgent();
    auto localControl = localAgent();
    admit(*tcpControl);
    const QString localId = admit(*localControl);
    const auto counts = [&] {
        std::pair<int, int> liveAndAdmitted;
        onServer([&] { liveAndAdmitted = { manager->liveChannelCount(), manager->admittedCount() }; });
        return liveAndAdmitted;
    };

    struct Row
    {
        const char *name;
        protocol::AgentMsg hello;
        std::function<std::unique_ptr<FakeAgent>()> connect;
    } rows[] = {
        { "control hello over TCP", controlHello(), [&] { return tcpAgent(); } },
        { "control hello on the local socket", controlHello(), [&] { return localAgent(); } },
        { "data hello of a local agent", dataHello("closing"), [&] { return localAgent(); } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        DataChannelRequest request(localId, QThread::currentThread());
        manager->addDataChannelRequest("closing", &request);
        auto peer = row.connect();
        ASSERT_TRUE(peer->send({ row.hello, statusMessage() }, frameHeader(communication::MaxFrameLength)));
        EXPECT_TRUE(peer->waitForClose(WaitMs)) << "the broken frame did not close the channel";
        // Its deletion follows the handling of the hello.
        EXPECT_TRUE(waitUntil([&] { return counts().first == 2; })) << "the channel outlived its peer";
        EXPECT_EQ(counts().second, 2) << "the channel table kept the closed channel";
        EXPECT_EQ(pool.agentCount(), 2);
        EXPECT_FALSE(request.isDelivered()) << "a closed channel was handed over";
        manager->removeDataChannelRequest("closing");
    }
    EXPECT_EQ(records(669).size(), 2) << "a closed channel was admitted";
    EXPECT_TRUE(records(83).isEmpty());
    // A heartbeat goes to every channel of the table: none of them may be gone.
    emit manager->update_signal();
    EXPECT_TRUE(tcpControl->receive(WaitMs));
    EXPECT_TRUE(localControl->receive(WaitMs));
}

// Before its hello is admitted a peer may announce no frame longer than a hello with room to spare: the connection
// closes on the header, before any payload is read.
TEST_F(AgentServerTest, BeforeItsHelloAPeerSendsNoMoreThanAHello)
{
    start();
    protocol::AgentMsg neitherKind;
    neitherKind.mutable_hello();
    struct Row
    {
        const char *name;
        std::function<std::unique_ptr<FakeAgent>()> connect;
        std::vector<protocol::AgentMsg> before;
        quint32 length;
    } rows[] = {
        { "64 MiB over TCP", [&] { return tcpAgent(); }, {}, communication::MaxFrameLength - 1 },
        { "64 MiB on the local socket", [&] { return localAgent(); }, {}, communication::MaxFrameLength - 1 },
        // three times the longest hello an agent sends
        { "4 MiB over TCP", [&] { return tcpAgent(); }, {}, 4 * 1024 * 1024 },
        { "past the bound after a status", [&] { return tcpAgent(); }, { statusMessage() },
            CoreCommunicationManager::HelloFrameLimit },
        { "past the bound after a hello of neither kind", [&] { return localAgent(); }, { neitherKind },
            CoreCommunicationManager::HelloFrameLimit },
    };
    int refusals = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto peer = row.connect();
        ASSERT_TRUE(peer->send(row.before, frameHeader(row.length)));
        EXPECT_TRUE(peer->waitForClose(WaitMs)) << "the channel waits for the payload";
        const auto refusal = waitForRecord(5440, ++refusals);
        EXPECT_EQ(fieldOf(refusal, "length"), QString::number(row.length));
    }
    EXPECT_TRUE(waitUntil([&] { return fromServer([&] { return manager->liveChannelCount(); }) == 0; }))
        << "a refused channel outlived its peer";
    EXPECT_TRUE(records(669).isEmpty());
}

// A hello lists each of the agent's engines in full: even with a catalogue of the size bench/enginestatus models,
// it is admitted.
TEST_F(AgentServerTest, AHelloWithTheEnginesInFullIsAdmitted)
{
    start();
    struct Row
    {
        const char *name;
        int types;
        std::function<std::unique_ptr<FakeAgent>()> connect;
    } rows[] = {
        { "a catalogue of 1,000 types over TCP", 1000, [&] { return tcpAgent(); } },
        { "a catalogue of 1,000 types on the local socket", 1000, [&] { return localAgent(); } },
        { "a catalogue of 20,000 types over TCP", 20000, [&] { return tcpAgent(); } },
        { "a catalogue of 20,000 types on the local socket", 20000, [&] { return localAgent(); } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const protocol::AgentMsg hello = fullHello(row.types);
        ASSERT_GT(hello.ByteSizeLong(), 64u * 1024) << "not past the bound this row is about";
        auto agent = row.connect();
        const int before = int(records(669).size());
        ASSERT_TRUE(agent->send({ hello, statusMessage() }));
        const auto admitted = waitForRecord(669, before + 1);
        ASSERT_TRUE(admitted) << "the hello was not admitted";
        pool.removeAgent(fieldOf(admitted, "channel"));
    }
    EXPECT_TRUE(records(5440).isEmpty());
    EXPECT_TRUE(records(5445).isEmpty());
}

// Admitted, an agent's frames may be as long as ever, also when they follow its hello in the same write.
TEST_F(AgentServerTest, AnAdmittedAgentSendsLargeFrames)
{
    start();
    struct Row
    {
        const char *name;
        std::function<std::unique_ptr<FakeAgent>()> connect;
        bool helloInTheSameWrite;
        size_t length;
    } rows[] = {
        { "after its hello over TCP", [&] { return tcpAgent(); }, false, 4 * 1024 * 1024 },
        { "after its hello on the local socket", [&] { return localAgent(); }, false, 4 * 1024 * 1024 },
        { "in the write of its hello, past the bound before it", [&] { return tcpAgent(); }, true,
            CoreCommunicationManager::HelloFrameLimit + 1024 * 1024 },
    };
    int task = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string content(row.length, 'x');
        auto agent = row.connect();
        const std::string taskId = "large-" + std::to_string(++task);
        std::vector<protocol::AgentMsg> messages;
        QString agentId = agent->tcpAgentId();
        if (row.helloInTheSameWrite)
            messages.push_back(controlHello());
        else
            agentId = admit(*agent);
        PendingTaskResult waiter(agentId);
        manager->addPendingTaskResult(QByteArray::fromStdString(taskId), &waiter);
        messages.push_back(resultMessage(taskId, content));
        ASSERT_TRUE(agent->send(messages));
        const auto results = waiter.waitForResults(QDeadlineTimer(WaitMs));
        manager->removePendingTaskResult(QByteArray::fromStdString(taskId));
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results.front()->send_file().body().data().size(), content.size());
    }
    EXPECT_TRUE(records(5440).isEmpty());
}

// A peer must say hello within the agent timeout; one that did is not closed by it.
TEST_F(AgentServerTest, APeerThatSaysNoHelloIsClosedAtItsDeadline)
{
    auto settings = this->settings();
    settings.agentTimeout = 1000;
    start(settings);
    auto agent = tcpAgent();
    admit(*agent);
    struct Row
    {
        const char *name;
        std::function<std::unique_ptr<FakeAgent>()> connect;
        std::vector<protocol::AgentMsg> sent;
    } rows[] = {
        { "silent over TCP", [&] { return tcpAgent(); }, {} },
        { "silent on the local socket", [&] { return localAgent(); }, {} },
        { "a status but no hello", [&] { return tcpAgent(); }, { statusMessage() } },
    };
    int refusals = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto peer = row.connect();
        ASSERT_TRUE(peer->send(row.sent));
        EXPECT_TRUE(peer->waitForClose(WaitMs)) << "the peer was not closed at its deadline";
        waitForRecord(5441, ++refusals);
    }
    emit manager->update_signal();
    EXPECT_TRUE(agent->receive(WaitMs)) << "the admitted agent was closed";
    EXPECT_EQ(records(5441).size(), refusals);
}

// Beyond the bound of connections waiting for their hello, a new one waits in the listen queue, TCP and local
// alike, and the pause is said once; a freed place is taken by a waiting one without another connection arriving.
TEST_F(AgentServerTest, PeersWaitingForTheirHelloAreBounded)
{
    auto settings = this->settings();
    settings.maxAwaitingHello = 2;
    start(settings);
    const auto awaiting = [&] { return fromServer([&] { return manager->awaitingHelloCount(); }); };
    auto first = tcpAgent();
    auto second = localAgent();
    ASSERT_TRUE(waitUntil([&] { return awaiting() == 2; }));

    auto extraTcp = tcpAgent();
    waitForRecord(5442);
    auto extraLocal = localAgent();
    const auto listeners = fromServer([&] {
        return std::vector<QObject *> { manager->findChild<QTcpServer *>(), manager->findChild<QLocalServer *>() };
    });
    ASSERT_TRUE(waitUntil([&] {
        return fromServer([&] { return static_cast<QLocalServer *>(listeners[1])->hasPendingConnections(); });
    })) << "the local connection was not accepted";
    EXPECT_EQ(awaiting(), 2);

    // The waiting ones say hello before they are taken, a hello longer than a socket reads ahead: each reads no
    // further while it waits, and all it was sent is read once it is taken.
    const protocol::AgentMsg hello = fullHello(1000);
    for (FakeAgent *agent : { extraTcp.get(), extraLocal.get() })
        ASSERT_TRUE(agent->send({ hello, statusMessage() }));
    const auto readAhead = [&] {
        return fromServer([&] {
            qint64 bytes = 0;
            for (QObject *listener : listeners) {
                for (const QIODevice *socket : listener->findChildren<QIODevice *>(Qt::FindDirectChildrenOnly))
                    bytes += socket->bytesAvailable();
            }
            return bytes;
        });
    };
    EXPECT_TRUE(waitUntil([&] { return readAhead() == 2 * 64 * 1024; })) << readAhead() << " bytes read ahead";
    // A peer leaving before its hello frees a place, and so does a handled hello.
    first->close();
    waitForRecord(669, 2);
    EXPECT_EQ(awaiting(), 1);
    admit(*second);
    EXPECT_TRUE(waitUntil([&] { return pool.agentCount() == 3; }));
    EXPECT_EQ(records(5442).size(), 1);
    EXPECT_TRUE(records(5441).isEmpty());
}

// An ordinary burst past the bound waits in the listen queues instead of failing, TCP and local alike: an agent's
// data channels for 128 tasks given at once, or a few hundred agents reconnecting after a restart. Every one of
// them gets in, and no more than the bound wait for their hello at any time.
TEST_F(AgentServerTest, AnOrdinaryBurstWaitsForItsTurn)
{
    auto settings = this->settings();
    settings.maxAwaitingHello = 4;
    settings.maxAgentCount = 400;
    start(settings);
    struct Row
    {
        const char *name;
        int tcp;
        int local;
        bool dataChannels;
    } rows[] = {
        { "an agent's 128 data channels over TCP", 128, 0, true },
        { "a local agent's 128 data channels", 0, 128, true },
        { "300 agents reconnecting at once", 200, 100, false },
    };
    int pauses = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const int count = row.tcp + row.local;
        std::unique_ptr<FakeAgent> control = row.dataChannels ? (row.tcp ? tcpAgent() : localAgent()) : nullptr;
        const QString agentId = control ? admit(*control) : QString();
        std::vector<std::unique_ptr<DataChannelRequest>> requests;
        const auto requestId = [](int i) { return "burst-" + std::to_string(i); };
        for (int i = 0; row.dataChannels && i < count; ++i) {
            requests.push_back(std::make_unique<DataChannelRequest>(agentId, QThread::currentThread()));
            manager->addDataChannelRequest(QByteArray::fromStdString(requestId(i)), requests.back().get());
        }
        int mostAwaiting = 0;
        const auto note
            = [&] { mostAwaiting = std::max(mostAwaiting, fromServer([&] { return manager->awaitingHelloCount(); })); };
        std::vector<std::unique_ptr<FakeAgent>> peers;
        for (int i = 0; i < count; ++i) {
            peers.push_back(i < row.tcp ? tcpAgent() : localAgent());
            ASSERT_TRUE(peers.back());
            note();
        }
        const int admittedBefore = int(records(669).size());
        for (int i = 0; i < count; ++i) {
            if (row.dataChannels)
                ASSERT_TRUE(peers[i]->send(dataHello(requestId(i))));
            else
                ASSERT_TRUE(peers[i]->send({ controlHello(), statusMessage() }));
            note();
        }
        for (int i = 0; row.dataChannels && i < count; ++i) {
            communication::BaseChannel *channel = requests[i]->waitForChannel(QDeadlineTimer(WaitMs));
            EXPECT_TRUE(channel) << "data channel " << i << " did not come";
            manager->removeDataChannelRequest(QByteArray::fromStdString(requestId(i)));
            // A local one stays on the server's thread, a TCP one came to this one.
            if (row.local)
                onServer([channel] { delete channel; });
            else
                delete channel;
        }
        if (!row.dataChannels) {
            waitForRecord(669, admittedBefore + count);
            EXPECT_TRUE(waitUntil([&] { return pool.agentCount() == count; }));
        }
        EXPECT_LE(mostAwaiting, settings.maxAwaitingHello);
        EXPECT_EQ(records(5442).size(), ++pauses) << "not said once per pause";
        peers.clear();
        control.reset();
        EXPECT_TRUE(waitUntil([&] { return pool.agentCount() == 0; }));
    }
    EXPECT_TRUE(records(5440).isEmpty());
    EXPECT_TRUE(records(5441).isEmpty());
    EXPECT_TRUE(records(662).isEmpty());
}

// Exactly that many bytes serialised, the rest of the hello being an engine's features.
protocol::AgentMsg helloOfSize(size_t size)
{
    protocol::AgentMsg hello = controlHello({ engineRecord({ "filetype_1_linux", 2 }) });
    auto *engine = hello.mutable_hello()->mutable_control()->mutable_engine(0);
    engine->set_engine_features(std::string(size, 'x'));
    engine->set_engine_features(std::string(size - (hello.ByteSizeLong() - size), 'x'));
    EXPECT_EQ(hello.ByteSizeLong(), size);
    return hello;
}

// What peers hold before their hello is what they sent, bounded in total; one frame may take a sixteenth of it, so
// that spending it takes many peers that send their bytes. Past it their frames' bytes wait unread and new
// connections wait in the listen queue, while a hello whose bytes have all arrived is still read and handled; once
// bytes come back every one of them gets in.
TEST_F(AgentServerTest, WhatPeersHoldBeforeTheirHelloIsBoundedInTotal)
{
    auto settings = this->settings();
    settings.maxAwaitingHelloBytes = 4 * 1024 * 1024;
    settings.maxAgentCount = 30;
    start(settings);
    const auto held = [&] { return fromServer([&] { return manager->awaitingHelloBytes(); }); };
    const auto awaiting = [&] { return fromServer([&] { return manager->awaitingHelloCount(); }); };
    const qint64 step = 64 * 1024;
    // Hellos as long as one peer may send, each sent up to three steps and a bit: 22 of them want more than all.
    const size_t length = settings.maxAwaitingHelloBytes / 16 - 1;
    const QByteArray frame
        = frameHeader(quint32(length)) + QByteArray::fromStdString(helloOfSize(length).SerializeAsString());
    const qsizetype sentFirst = 4 + 3 * step + 1000;
    // Past its share a frame is refused on its header.
    auto greedy = localAgent();
    ASSERT_TRUE(greedy->send({}, frameHeader(quint32(length + 1))));
    EXPECT_TRUE(greedy->waitForClose(WaitMs)) << "a frame past its share was not refused";
    EXPECT_EQ(fieldOf(waitForRecord(5440), "limit"), QString::number(length + 1));
    std::vector<std::unique_ptr<FakeAgent>> slow;
    for (int i = 0; i < 22; ++i)
        slow.push_back(i % 2 ? localAgent() : tcpAgent());
    auto taken = tcpAgent();
    ASSERT_TRUE(waitUntil([&] { return awaiting() == 23; }));
    for (const auto &peer : slow)
        ASSERT_TRUE(peer->send({}, frame.left(sentFirst)));
    ASSERT_TRUE(waitUntil([&] { return fromServer([&] { return manager->channelsWaitingForBytes(); }) > 0; }))
        << "no frame waits for bytes";
    // One frame at a time may go past the total, up to its end.
    EXPECT_LE(held(), settings.maxAwaitingHelloBytes + qint64(length));
    EXPECT_GT(held(), settings.maxAwaitingHelloBytes - step);

    auto late = localAgent();
    waitForRecord(5442);
    ASSERT_TRUE(late->send({ controlHello(), statusMessage() }));
    ASSERT_TRUE(taken->send({ controlHello(), statusMessage() }));
    waitForRecord(669, 1);
    EXPECT_EQ(fieldOf(records(669).first(), "channel"), taken->tcpAgentId()) << "a connection was taken past the total";

    for (const auto &peer : slow)
        ASSERT_TRUE(peer->send({}, frame.mid(sentFirst)));
    waitForRecord(669, 24);
    EXPECT_TRUE(waitUntil([&] { return held() == 0; }));
    EXPECT_EQ(records(5442).size(), 1);
    EXPECT_EQ(records(5440).size(), 1);
    EXPECT_TRUE(records(5441).isEmpty());
}

// A stranger that announces a frame and sends nothing, or a trickle, holds no more than it sent: an agent that
// says hello meanwhile, or opens a data channel, is handled at once, over TCP and the local socket alike, long
// before any deadline.
TEST_F(AgentServerTest, WhatStrangersAnnounceHoldsBackNoAgent)
{
    auto settings = this->settings();
    settings.maxAgentCount = 10;
    start(settings);
    const auto held = [&] { return fromServer([&] { return manager->awaitingHelloBytes(); }); };
    const quint32 largest = CoreCommunicationManager::HelloFrameLimit - 1;
    struct Row
    {
        const char *name;
        int strangers;
        qsizetype payloadSent;
    } rows[] = {
        { "one announcing the longest frame, silent", 1, 0 },
        { "63 announcing the longest frame, silent", 63, 0 },
        { "16 trickling", 16, 1000 },
        { "16 past a step", 16, 100 * 1024 },
    };
    auto control = tcpAgent();
    auto localControl = localAgent();
    const QString tcpId = admit(*control);
    const QString localId = admit(*localControl);
    int admitted = int(records(669).size());
    int request = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::unique_ptr<FakeAgent>> strangers;
        for (int i = 0; i < row.strangers; ++i) {
            strangers.push_back(i % 2 ? localAgent() : tcpAgent());
            ASSERT_TRUE(strangers.back()->send({}, frameHeader(largest) + QByteArray(row.payloadSent, 'x')));
        }
        EXPECT_TRUE(
            waitUntil([&] { return fromServer([&] { return manager->awaitingHelloCount(); }) == row.strangers; }));
        for (const bool local : { false, true }) {
            SCOPED_TRACE(local ? "local" : "TCP");
            const auto connect = [&] { return local ? localAgent() : tcpAgent(); };
            auto agent = connect();
            ASSERT_TRUE(agent->send({ controlHello(), statusMessage() }));
            waitForRecord(669, ++admitted);

            const QByteArray requestId = "prompt-" + QByteArray::number(++request);
            DataChannelRequest data(local ? localId : tcpId, QThread::currentThread());
            manager->addDataChannelRequest(requestId, &data);
            auto channel = connect();
            ASSERT_TRUE(channel->send(dataHello(requestId.toStdString())));
            communication::BaseChannel *delivered = data.waitForChannel(QDeadlineTimer(WaitMs));
            manager->removeDataChannelRequest(requestId);
            EXPECT_TRUE(delivered) << "the data channel did not come";
            // A local one stays on the server's thread, a TCP one came to this one.
            if (local)
                onServer([delivered] { delete delivered; });
            else
                delete delivered;
        }
        EXPECT_LE(held(), qint64(row.strangers) * row.payloadSent) << "strangers hold more than they sent";
        strangers.clear();
        EXPECT_TRUE(waitUntil([&] { return fromServer([&] { return manager->awaitingHelloCount(); }) == 0; }));
    }
    EXPECT_TRUE(records(5441).isEmpty());
    EXPECT_TRUE(records(5442).isEmpty());
}

// A hello that arrived by its deadline is handled, not closed, when both come in the same pass of the server's
// event loop: here the server's thread is busy past the deadline while the hello arrives.
TEST_F(AgentServerTest, AHelloThatArrivedByItsDeadlineIsHandled)
{
    auto settings = this->settings();
    // The deadline is long enough that the server is surely busy before it passes, whatever the machine's load.
    settings.agentTimeout = 1500;
    start(settings);
    struct Row
    {
        const char *name;
        std::function<std::unique_ptr<FakeAgent>()> connect;
    } rows[] = {
        { "over TCP", [&] { return tcpAgent(); } },
        { "on the local socket", [&] { return localAgent(); } },
    };
    int admitted = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto agent = row.connect();
        ASSERT_TRUE(waitUntil([&] { return fromServer([&] { return manager->awaitingHelloCount(); }) == 1; }));
        std::atomic<bool> busy { false };
        QMetaObject::invokeMethod(manager, [&busy] {
            busy = true;
            QThread::msleep(2500);
        });
        ASSERT_TRUE(waitUntil([&] { return busy.load(); }));
        ASSERT_TRUE(agent->send({ controlHello(), statusMessage() }));
        waitForRecord(669, ++admitted);
    }
    EXPECT_TRUE(records(5441).isEmpty());
}

// Before its hello a frame of more fields than a hello carries is refused before it is parsed: the smallest fields
// of the protocol would otherwise build objects of many times their bytes.
TEST_F(AgentServerTest, BeforeItsHelloAFrameOfTheSmallestFieldsIsRefusedUnparsed)
{
    start();
    protocol::AgentMsg emptyEngines;
    for (int i = 0; i < CoreCommunicationManager::HelloFieldLimit; ++i)
        emptyEngines.mutable_hello()->mutable_control()->add_engine();
    // The status's file names are deprecated, not gone: a peer may still send them.
    protocol::AgentMsg emptyNames = statusMessage();
    auto *status = emptyNames.mutable_status();
    const auto *file = status->GetDescriptor()->FindFieldByName("file");
    for (int i = 0; i < CoreCommunicationManager::HelloFieldLimit; ++i)
        status->GetReflection()->AddString(status, file, {});
    struct Row
    {
        const char *name;
        std::function<std::unique_ptr<FakeAgent>()> connect;
        const protocol::AgentMsg &message;
    } rows[] = {
        { "a hello of empty engine records over TCP", [&] { return tcpAgent(); }, emptyEngines },
        { "a status of empty file names on the local socket", [&] { return localAgent(); }, emptyNames },
    };
    int refusals = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto peer = row.connect();
        const std::string payload = row.message.SerializePartialAsString();
        ASSERT_TRUE(peer->send({}, frameHeader(quint32(payload.size())) + QByteArray::fromStdString(payload)));
        EXPECT_TRUE(peer->waitForClose(WaitMs)) << "the frame was not refused";
        waitForRecord(5445, ++refusals);
    }
    EXPECT_TRUE(records(16).isEmpty()) << "a refused frame was parsed";
    EXPECT_TRUE(records(663).isEmpty()) << "a refused frame was parsed";
    EXPECT_TRUE(records(669).isEmpty());
}

TEST_F(AgentServerTest, RepeatedControlHellosAreIgnored)
{
    start();
    auto agent = tcpAgent();
    const QString agentId = admit(*agent);
    std::vector<protocol::AgentMsg> hellos(50, controlHello());
    hellos.push_back(statusMessage(agentStatus("after the hellos")));
    agent->send(hellos);
    const auto warning = waitForRecord(668, 50);
    EXPECT_EQ(fieldOf(warning, "agent"), agentId);
    EXPECT_TRUE(waitUntil([&] {
        bool found = false;
        const std::string os = pool.agentStatus(agentId, &found).os();
        return found && os == "after the hellos";
    })) << "the status after the hellos was not stored";
    EXPECT_EQ(records(669).size(), 1);
    EXPECT_EQ(pool.agentCount(), 1);

    agent->close();
    waitForRecord(71);
    onServer([] {}); // every handler of the disconnection has run
    EXPECT_EQ(records(71).size(), 1) << "the disconnection was handled once per hello";
    EXPECT_FALSE(inPool(agentId));
}

// A local agent runs beside the core: at equal load it wins, so that it gets the files to scan.
TEST_F(AgentServerTest, ALocalAgentWinsTies)
{
    start();
    auto remote = tcpAgent();
    auto local = localAgent();
    const auto status = agentStatus("Linux", { { "av", 1 } });
    const QString remoteId = admit(*remote, status);
    const QString localId = admit(*local, status);
    EXPECT_TRUE(core::AgentPool::isLocalAgentId(localId)) << localId.toStdString();
    EXPECT_FALSE(core::AgentPool::isLocalAgentId(remoteId));
    EXPECT_EQ(pool.selectAgent(1, false, 10, true, 1, {}), localId);
    EXPECT_EQ(pool.selectAgent(0, true, 10, false, 0, {}), localId);
}

class LocalPeerTest : public AgentServerTest
{
protected:
    struct Outcome
    {
        QString printed;
        int exitCode;
    };

    // Runs the fake agent program against the local socket, as the given account or as this process's user.
    Outcome runAgent(const passwd *account)
    {
        QProcess process;
        QStringList arguments { QStringLiteral(VEK_FAKE_AGENT_PROGRAM), socketPath(), QStringLiteral("5000") };
        QString program = arguments.takeFirst();
        if (account) {
            arguments.prepend(program);
            arguments.prepend(QStringLiteral("--clear-groups"));
            arguments.prepend(QStringLiteral("--regid=%1").arg(account->pw_gid));
            arguments.prepend(QStringLiteral("--reuid=%1").arg(account->pw_uid));
            program = QStringLiteral("/usr/bin/setpriv");
        }
        process.start(program, arguments);
        EXPECT_TRUE(process.waitForFinished(30000)) << "the fake agent did not end";
        return { QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed(), process.exitCode() };
    }

    // Lets every user reach the socket, as a careless set-up would.
    void openUp()
    {
        for (const QString &path : { tmp.path(), tmp.filePath(QStringLiteral("agents")) })
            ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0755), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(socketPath()).constData(), 0777), 0);
    }
};

TEST_F(LocalPeerTest, APeerOfAnotherUserIsRefused)
{
    ASSERT_EQ(::geteuid(), 0u) << "running a peer as another user needs root";
    const passwd *nobody = ::getpwnam("nobody");
    ASSERT_TRUE(nobody);
    auto settings = this->settings();
    settings.heartbeatPeriod = 50; // an admitted agent hears soon
    start(settings);

    struct Row
    {
        const char *name;
        const passwd *account;
        bool openedUp;
        QString printed;
    } rows[] = {
        { "this user is admitted", nullptr, false, "heartbeat" },
        { "another user cannot reach the private socket", nobody, false, "connect failed" },
        { "another user who reaches it is refused", nobody, true, "closed" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.openedUp)
            openUp();
        const Outcome outcome = runAgent(row.account);
        EXPECT_EQ(outcome.printed, row.printed);
    }
    const auto refusals = records(673);
    ASSERT_EQ(refusals.size(), 1);
    EXPECT_EQ(fieldOf(refusals.front(), "uid"), QString::number(nobody->pw_uid));
    EXPECT_EQ(records(669).size(), 1) << "only this user's agent said hello";
}

} // namespace
