/*
 * Checks which agent AgentPool picks and what it stores. A test fills a pool with made-up statuses
 * and loads, then asks for an agent; the chosen id or the failure text is reduced to one string,
 * so a table can expect either. The large table covers platform, issues, engine count, load and
 * local agents. The other tests cover independence from walk order, copies handed out, removal,
 * use from several threads and the rule for local ids.
 */
#include "core/agent/agentpool.h"

#include "common/base/exception.h"
#include "fakes/fakeagent.h"
#include "waituntil.h"

#include <QStringList>

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <set>

using namespace vek;
using namespace vek::core;
using namespace vek::test;

namespace {

// One agent of a fixture: its id, the status it reported and its load, if any.
struct Agent
{
    Agent(QString id, std::string os = "Linux", std::vector<FakeEngine> engines = {}, int issues = 0,
        std::optional<int> load = {})
        : id(std::move(id))
        , os(std::move(os))
        , engines(std::move(engines))
        , issues(issues)
        , load(load)
    {
    }

    QString id;
    std::string os;
    std::vector<FakeEngine> engines;
    int issues;
    // Empty means the pool gets no load entry at all, which is not the same input as an entry of
    // 0. The table uses both.
    std::optional<int> load;
};

// The "503 " comes from outcomeOf(), so this text and the next also demand a RestException. The
// two after them have no number and stand for failures without a status.
const std::string Busy = "503 Server is too busy. Try again later.";
const std::string Insufficient
    = "503 Failed to request scan. Insufficient number of anti-malware engines active. Try again later.";
const std::string NoAgent = "No available agent";
const std::string NoPlatformAgent = "No available agent for the specific platform";

// Agents go in strictly in the order of the vector; InsufficientEnginesDoesNotDependOnOrder relies
// on that to vary the insertion order.
void fill(AgentPool &pool, const std::vector<Agent> &agents)
{
    for (const Agent &agent : agents) {
        pool.setAgentStatus(agent.id, agentStatus(agent.os, agent.engines, agent.issues));
        if (agent.load)
            pool.setAgentLoad(agent.id, *agent.load);
    }
}

// The chosen id, or the failure: "<status> <text>" for a RestException, the bare text otherwise.
template <class Call> std::string outcomeOf(Call call)
{
    // Handlers are tried in order. With RestException first, its status code gets into the text,
    // as in "503 Server is too busy. Try again later."; the second handler has no code to add.
    try {
        return call().toStdString();
    } catch (const RestException &e) {
        return std::to_string(e.statusCode()) + " " + e.message().toStdString();
    } catch (const Exception &e) {
        return e.message().toStdString();
    }
}

// The arguments of selectAgent() with defaults that rule out little: any platform, remote agents
// allowed, loads up to 99, no engine check. A row spells out the arguments up to the last one it
// changes, so Selection { 0, false, 7 } only lowers maxLoad to 7.
struct Selection
{
    explicit Selection(int platform = 0, bool localOnly = false, int maxLoad = 100, bool checkEngines = false,
        int minEngines = 0, QStringList excluded = {})
        : platform(platform)
        , localOnly(localOnly)
        , maxLoad(maxLoad)
        , checkEngines(checkEngines)
        , minEngines(minEngines)
        , excluded(std::move(excluded))
    {
    }

    int platform;
    bool localOnly;
    int maxLoad;
    bool checkEngines;
    int minEngines;
    QStringList excluded;
};

std::string select(const AgentPool &pool, const Selection &s)
{
    return outcomeOf(
        [&] { return pool.selectAgent(s.platform, s.localOnly, s.maxLoad, s.checkEngines, s.minEngines, s.excluded); });
}

std::string find(const AgentPool &pool, int platform, bool skipAgentsWithIssues)
{
    return outcomeOf([&] { return pool.findAgent(platform, skipAgentsWithIssues); });
}

const Agent windowsAgent { "10.0.0.1:100", "Microsoft Windows Server 2019" };
const Agent lowerCaseWindowsAgent { "10.0.0.2:100", "windows" };
const Agent linuxAgent { "10.0.0.3:100", "Debian GNU/Linux 12" };

struct Row
{
    const char *name;
    std::vector<Agent> agents;
    // Exactly one of the two is used.
    std::optional<std::pair<int, bool>> find; // platform, skipAgentsWithIssues
    std::optional<Selection> select;
    // Any of these outcomes is right (agents tied in every respect come in hash order).
    std::set<std::string> expected;
};

// Uses a new pool for each row, so no status or load carries over. A row without find must have
// select, since the optional is dereferenced unchecked.
std::string run(const Row &row)
{
    AgentPool pool;
    fill(pool, row.agents);
    return row.find ? find(pool, row.find->first, row.find->second) : select(pool, *row.select);
}

// Several ids mean that each of them is a right answer, not that all are returned.
std::set<std::string> ids(std::initializer_list<const Agent *> agents)
{
    std::set<std::string> result;
    for (const Agent *agent : agents)
        result.insert(agent->id.toStdString());
    return result;
}

TEST(AgentPoolTest, SelectionTable)
{
    // Has three engines against one for withoutIssue, so it wins whenever issues are ignored.
    // Without that lead the "keeps" rows could pass by chance.
    const Agent withIssue { "10.0.1.1:1", "Linux", { { "a", 1 }, { "b", 1 }, { "c", 2 } }, 1 };
    const Agent withoutIssue { "10.0.1.2:1", "Linux", { { "a", 1 } } };
    // Four engines, but only the two of type 1 count for the check. Excluding "av2" leaves 1,
    // which is below a minimum of 2, so the answer is Insufficient.
    const Agent twoAntiMalware { "10.0.2.1:1", "Linux", { { "av1", 1 }, { "av2", 1 }, { "ft", 2 }, { "arc", 0 } } };
    const Agent noEngines { "10.0.2.2:1", "Linux" };
    const Agent threeEnginesIdle { "10.0.3.1:1", "Linux", { { "a", 1 }, { "b", 1 }, { "c", 1 } }, 0, 0 };
    // Its five engines are of mixed types and still beat the three of the idle agent, because the
    // ranking counts every type. With maxLoad 7 its own load of 7 is not below the limit, so the
    // answer is Busy, although the other agent has a load of 0.
    const Agent fiveEnginesBusy { "10.0.3.2:1", "Linux", { { "a", 1 }, { "b", 2 }, { "c", 3 }, { "d", 4 }, { "e", 0 } },
        0, 7 };
    // This agent and the next four have no engines, so they tie on engine count and the load
    // decides.
    const Agent remoteLoad1 { "10.0.4.1:1", "Linux", {}, 0, 1 };
    const Agent remoteLoad2 { "10.0.4.2:1", "Linux", {}, 0, 2 };
    const Agent otherRemoteLoad1 { "10.0.4.3:1", "Linux", {}, 0, 1 };
    // Nothing stands before the port in this id, which is what makes the agent local;
    // LocalAgentIds checks the rule itself.
    const Agent localLoad1 { ":17", "Linux", {}, 0, 1 };
    const Agent secondLocalLoad1 { ":18", "Linux", {}, 0, 1 };
    const Agent noLoadEntry { "10.0.5.1:1", "Linux" };
    // One engine, but not of type 1: it counts as 0 anti-malware engines and falls short of a
    // minimum of 1.
    const Agent shortOfEngines { "10.0.6.1:1", "Linux", { { "ft", 2 } } };

    // The answers rank. An empty pool gives NoAgent before anything else is looked at, even with
    // maxLoad 0. An agent ruled out by platform or localOnly does not count as short of engines,
    // so Insufficient needs one that fits otherwise, and no other agent that passes. Busy comes
    // last, judged by the load of the agent already chosen. In a row the third place is for find
    // and the fourth for select.
    const std::vector<Row> rows {
        // Platforms: 0 any, 2 only "Windows" (case-sensitive), every other number only the rest.
        { "platform 0 admits a Windows agent", { windowsAgent }, std::pair(0, false), {}, ids({ &windowsAgent }) },
        { "platform 0 admits a Linux agent", { linuxAgent }, {}, Selection { 0 }, ids({ &linuxAgent }) },
        { "platform 2 takes the Windows agent", { windowsAgent, lowerCaseWindowsAgent, linuxAgent },
            std::pair(2, false), {}, ids({ &windowsAgent }) },
        { "platform 2 selects the Windows agent", { windowsAgent, lowerCaseWindowsAgent, linuxAgent }, {},
            Selection { 2 }, ids({ &windowsAgent }) },
        { "platform 2: lower-case windows does not count", { lowerCaseWindowsAgent, linuxAgent }, {}, Selection { 2 },
            { NoPlatformAgent } },
        { "platform 1 takes the lower-case windows agent", { windowsAgent, lowerCaseWindowsAgent }, std::pair(1, false),
            {}, ids({ &lowerCaseWindowsAgent }) },
        { "platform 1 skips Windows", { windowsAgent }, std::pair(1, false), {}, { NoPlatformAgent } },
        { "platform 3 counts as not Windows", { windowsAgent, linuxAgent }, {}, Selection { 3 }, ids({ &linuxAgent }) },
        // Issues count for findAgent when asked, never for selectAgent.
        { "find skips an agent with issues", { withIssue, withoutIssue }, std::pair(0, true), {},
            ids({ &withoutIssue }) },
        { "find keeps it when not asked", { withIssue, withoutIssue }, std::pair(0, false), {}, ids({ &withIssue }) },
        { "find with only agents with issues", { withIssue }, std::pair(0, true), {}, { NoPlatformAgent } },
        { "select keeps an agent with issues", { withIssue, withoutIssue }, {}, Selection(), ids({ &withIssue }) },
        // Engine check: anti-malware (type 1) engines that are not excluded.
        { "two anti-malware engines suffice", { twoAntiMalware }, {}, Selection { 0, false, 100, true, 2 },
            ids({ &twoAntiMalware }) },
        { "an excluded engine does not count", { twoAntiMalware }, {}, Selection { 0, false, 100, true, 2, { "av2" } },
            { Insufficient } },
        { "exclusion compares case-sensitively", { twoAntiMalware }, {},
            Selection { 0, false, 100, true, 2, { "AV2" } }, ids({ &twoAntiMalware }) },
        { "other engine types never count", { twoAntiMalware }, {}, Selection { 0, false, 100, true, 3 },
            { Insufficient } },
        { "minEngines 0 admits an agent without engines", { noEngines }, {}, Selection { 0, false, 100, true, 0 },
            ids({ &noEngines }) },
        { "no check, no count", { noEngines }, {}, Selection { 0, false, 100, false, 5 }, ids({ &noEngines }) },
        { "every agent short of engines", { noEngines, shortOfEngines }, {}, Selection { 0, false, 100, true, 1 },
            { Insufficient } },
        { "an agent short of engines beside one that passes", { twoAntiMalware, shortOfEngines }, {},
            Selection { 0, false, 100, true, 1 }, ids({ &twoAntiMalware }) },
        { "short of engines and refused for its platform: platform answer", { shortOfEngines }, {},
            Selection { 2, false, 100, true, 1 }, { NoPlatformAgent } },
        { "short of engines and remote with localOnly: platform answer", { shortOfEngines }, {},
            Selection { 0, true, 100, true, 1 }, { NoPlatformAgent } },
        // The most engines (any type) first, whatever the load.
        { "five engines beat three with a lower load", { threeEnginesIdle, fiveEnginesBusy }, {}, Selection { 0 },
            ids({ &fiveEnginesBusy }) },
        { "only the most-engines agent's load counts", { threeEnginesIdle, fiveEnginesBusy }, {},
            Selection { 0, false, 7 }, { Busy } },
        // Then the least load; at equal load a local agent.
        { "the least load wins", { remoteLoad1, remoteLoad2 }, {}, Selection(), ids({ &remoteLoad1 }) },
        { "a local agent wins at equal load", { remoteLoad1, localLoad1, otherRemoteLoad1 }, {}, Selection(),
            ids({ &localLoad1 }) },
        { "equal load, neither local: either", { remoteLoad1, otherRemoteLoad1 }, {}, Selection(),
            ids({ &remoteLoad1, &otherRemoteLoad1 }) },
        { "equal load, both local: either", { localLoad1, secondLocalLoad1 }, {}, Selection(),
            ids({ &localLoad1, &secondLocalLoad1 }) },
        { "localOnly takes the local agent", { remoteLoad2, localLoad1 }, {}, Selection { 0, true },
            ids({ &localLoad1 }) },
        { "localOnly without local agents", { remoteLoad1 }, {}, Selection { 0, true }, { NoPlatformAgent } },
        { "no load entry counts as 0", { noLoadEntry, remoteLoad1 }, {}, Selection { 0, false, 1 },
            ids({ &noLoadEntry }) },
        // The load limit.
        { "maxLoad 0 refuses even an idle agent", { noLoadEntry }, {}, Selection { 0, false, 0 }, { Busy } },
        { "a load equal to maxLoad is too busy", { remoteLoad2 }, {}, Selection { 0, false, 2 }, { Busy } },
        { "a load below maxLoad passes", { remoteLoad2 }, {}, Selection { 0, false, 3 }, ids({ &remoteLoad2 }) },
        // An empty pool, whatever the arguments.
        { "empty pool: find", {}, std::pair(2, true), {}, { NoAgent } },
        { "empty pool: select", {}, {}, Selection { 1, true, 0, true, 3 }, { NoAgent } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string outcome = run(row);
        EXPECT_TRUE(row.expected.count(outcome)) << outcome;
    }
}

// Whether the insufficient-engines answer is given must not depend on where the short agent stands in the
// table: each id set and insertion order below puts it elsewhere in the walk.
TEST(AgentPoolTest, InsufficientEnginesDoesNotDependOnOrder)
{
    for (int set = 0; set < 8; ++set) {
        // The only agent that fits platform 1, and it lacks a type 1 engine. The three Windows
        // agents have such an engine but the wrong platform, so a walk that ends on one of them
        // must not turn the answer into NoPlatformAgent.
        std::vector<Agent> agents { { QStringLiteral("10.1.%1.1:9").arg(set), "Linux", { { "ft", 2 } } } };
        for (int i = 2; i <= 4; ++i)
            agents.push_back({ QStringLiteral("10.1.%1.%2:9").arg(set).arg(i), "Windows 11", { { "av", 1 } } });
        // next_permutation() stops after the last order, so the loop has to begin with the first
        // one and use the same comparison. Four agents give 24 orders for each of the 8 sets, 192
        // pools in all.
        std::sort(agents.begin(), agents.end(), [](const Agent &a, const Agent &b) { return a.id < b.id; });
        do {
            SCOPED_TRACE(agents.front().id.toStdString() + " inserted first, set " + std::to_string(set));
            AgentPool pool;
            fill(pool, agents);
            EXPECT_EQ(select(pool, Selection { 1, false, 100, true, 1 }), Insufficient);
        } while (std::next_permutation(
            agents.begin(), agents.end(), [](const Agent &a, const Agent &b) { return a.id < b.id; }));
    }
}

TEST(AgentPoolTest, AgentStatusIsACopy)
{
    AgentPool pool;
    fill(pool, { { "10.0.0.9:1", "Linux", { { "av", 1 } } } });

    bool found = false;
    protocol::AgentMsg_Status copy = pool.agentStatus("10.0.0.9:1", &found);
    ASSERT_TRUE(found);
    EXPECT_EQ(copy.os(), "Linux");
    // Changes the copy in a way that would show. If it shared data with the pool, the next read
    // would see "Windows" without engines, and the selection for platform 2 would find this agent.
    copy.set_os("Windows");
    copy.clear_engine();

    const protocol::AgentMsg_Status again = pool.agentStatus("10.0.0.9:1", &found);
    EXPECT_EQ(again.os(), "Linux");
    EXPECT_EQ(again.engine_size(), 1);
    EXPECT_EQ(select(pool, Selection { 2 }), NoPlatformAgent);

    // Set to true beforehand, so the check below proves that a miss writes the flag and does not
    // just leave it alone.
    found = true;
    const protocol::AgentMsg_Status absent = pool.agentStatus("10.0.0.8:1", &found);
    EXPECT_FALSE(found);
    // A protobuf message with no field set serializes to zero bytes, so this means a blank status.
    EXPECT_EQ(absent.ByteSizeLong(), 0u);
}

TEST(AgentPoolTest, RemoveAgentAndCount)
{
    AgentPool pool;
    EXPECT_EQ(pool.agentCount(), 0);
    fill(pool, { { "10.0.0.1:1", "Linux", {}, 0, 5 }, { "10.0.0.2:1", "Windows", {}, 0, 5 } });
    EXPECT_EQ(pool.agentCount(), 2);
    pool.setAgentStatus("10.0.0.1:1", agentStatus("Windows 11"));
    EXPECT_EQ(pool.agentCount(), 2) << "a new status replaces the old";
    // Both agents now report Windows, so platform 1 has nobody left. The text after << is printed
    // only on failure and says what that failure would mean.
    EXPECT_EQ(select(pool, Selection(1)), NoPlatformAgent) << "the selection still reads the old status";
    bool replaced = false;
    EXPECT_EQ(pool.agentStatus("10.0.0.1:1", &replaced).os(), "Windows 11");
    pool.setAgentStatus("10.0.0.1:1", agentStatus("Linux"));

    pool.removeAgent("10.0.0.3:1");
    EXPECT_EQ(pool.agentCount(), 2);
    // The Linux agent has load 5, which is not below maxLoad 5. Had removing the unknown id
    // dropped its load entry, the load would count as 0 and the agent would be chosen.
    EXPECT_EQ(select(pool, Selection { 1, false, 5 }), Busy) << "the load entry must stay";

    pool.removeAgent("10.0.0.1:1");
    EXPECT_EQ(pool.agentCount(), 1);
    // The Windows agent is still there, so the pool is not empty and the answer is about the
    // platform, not NoAgent.
    EXPECT_EQ(select(pool, Selection { 1 }), NoPlatformAgent);
    bool found = true;
    pool.agentStatus("10.0.0.1:1", &found);
    EXPECT_FALSE(found);

    // Back with a status only: its old load went with it.
    pool.setAgentStatus("10.0.0.1:1", agentStatus("Linux"));
    // maxLoad 1 lets only a load of 0 through; with the old load of 5 the answer would be Busy.
    EXPECT_EQ(select(pool, Selection { 1, false, 1 }), "10.0.0.1:1");
}

// Selections on request threads while the server's thread stores statuses and loads and removes agents; run
// under ThreadSanitizer with -DVEK_TSAN=ON.
TEST(AgentPoolTest, SelectionsBesideWriters)
{
    AgentPool pool;
    const QStringList ids { "10.0.0.1:1", "10.0.0.2:1", ":3", ":4" };
    for (const QString &id : ids)
        pool.setAgentStatus(id, agentStatus("Linux", { { "av", 1 } }));
    std::atomic<bool> writing { true };
    // Readers only count surprises here, and the test checks the sum once all threads are done.
    std::atomic<int> unexpected { 0 };
    DeadlineThread writer("the writer", [&] {
        for (int round = 0; round < 2000; ++round) {
            const QString &id = ids[round % ids.size()];
            // 7 and 4 share no factor, so removals reach all ids: rounds 0, 7, 14 and 21 hit
            // indexes 0, 3, 2 and 1. The agent is put back at once by the same thread, so at most
            // one is missing at a time.
            if (round % 7 == 0)
                pool.removeAgent(id);
            pool.setAgentStatus(id, agentStatus(round % 2 ? "Linux" : "Debian", { { "av", 1 } }));
            // Loads stay between 0 and 4, below the readers' maxLoad of 10. Busy is therefore
            // never a right answer for them.
            pool.setAgentLoad(id, round % 5);
        }
        writing = false;
    });
    std::vector<std::unique_ptr<DeadlineThread>> readers;
    for (int r = 0; r < 4; ++r) {
        readers.push_back(std::make_unique<DeadlineThread>("a reader", [&] {
            // The body runs before the flag is read, so a reader that starts after the writer has
            // finished still makes one pass.
            do {
                const std::string chosen = select(pool, Selection(1, false, 10, true, 1));
                // At least three agents are present at any moment, and each is non-Windows with
                // one anti-malware engine, so a selection has to give an id. A failure text is not
                // in the list and counts as unexpected.
                if (!ids.contains(QString::fromStdString(chosen)))
                    ++unexpected;
                bool found = false;
                const std::string os = pool.agentStatus(ids.first(), &found).os();
                // The agent may be missing just then, and its system is judged only if it was
                // found.
                if (found && os != "Linux" && os != "Debian")
                    ++unexpected;
                if (pool.agentCount() < ids.size() - 1)
                    ++unexpected;
            } while (writing);
        }));
    }
    // The writer goes first because the readers loop until it clears the flag.
    writer.finish(60000);
    for (auto &reader : readers)
        reader->finish(60000);
    EXPECT_EQ(unexpected, 0);
}

TEST(AgentPoolTest, LocalAgentIds)
{
    struct IdRow
    {
        const char *id;
        // A loopback address does not make an id local; having nothing before the port does, as in
        // ":5", and the empty id passes too. "::5" has one more colon in front of its port and is
        // refused.
        bool local;
    } rows[] = { { ":5", true }, { "", true }, { "::5", false }, { "127.0.0.1:5", false }, { "::1:5", false },
        { "agent", false } };
    for (const IdRow &row : rows) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(AgentPool::isLocalAgentId(row.id), row.local);
    }
}

} // namespace
