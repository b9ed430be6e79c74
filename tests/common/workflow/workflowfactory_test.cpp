/*
 * Tests how WorkflowFactory picks and builds workflows by name, by REST method and path, and by
 * internal event, using definitions held in memory. The fixture gives the factory separate path
 * lists for these lookups, and the loader's load counts show which definitions a lookup touched.
 * The caller owns each workflow it gets and supplies the context that the workflow works on, so
 * the tests declare the context first and it outlives the workflow. The last test follows an event
 * from posting to the variable its workflow sets.
 */
#include "common/base/serviceregistry.h"
#include "common/base/vekevent.h"
#include "common/workflow/baseworkflow.h"
#include "common/workflow/evaluationpool.h"
#include "common/workflow/workflowcontext.h"
#include "common/workflow/workflowfactory.h"

#include "fakes/fakeblocks.h"
#include "fakes/memoryworkflowloader.h"
#include "waituntil.h"

#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

namespace {

using vek::VEKEvent;
using vek::test::MemoryWorkflowLoader;
using vek::workflow::BaseWorkflow;
using vek::workflow::WorkflowContext;
using vek::workflow::WorkflowFactory;

// These numbers are the keys of the factory's per-method lists and the method argument of
// createForRestTrigger().
constexpr int Get = 0;
constexpr int Post = 1;

// The url is pasted into JSON text as it is, so the caller has to escape backslashes for JSON. It
// fills both %2 places, the trigger and the value that the block sets.
QByteArray restDefinition(const char *method, const char *url)
{
    return QStringLiteral(R"({"triggers": {"rest": {"method": "%1", "url": "%2"}}, "blocks": {
        "start": {"type": "SetVariable", "options": {"name": "ran", "value": "%2"}, "transition": {}}}})")
        .arg(QLatin1String(method), QLatin1String(url))
        .toUtf8();
}

// A factory over in-memory definitions with the fake block types.
class WorkflowFactoryTest : public ::testing::Test
{
protected:
    WorkflowFactoryTest()
        : loader(QSharedPointer<MemoryWorkflowLoader>::create())
    {
        vek::test::registerFakeBlocks(blocks);
        services.add(&pool);
        loader->add(":/workflows/items.workflow", restDefinition("GET", "/items"));
        loader->add(":/workflows/internal.workflow", restDefinition("GET", "/internal"));
        loader->add(":/workflows/myinternal.workflow", restDefinition("GET", "/myinternal"));
        loader->add("/defs/other.workflow", restDefinition("POST", "/other"));
        // Four backslashes in C++ are two in the JSON text and one in the url, which becomes
        // /item/\d+.
        loader->add("/defs/item.workflow", restDefinition("POST", "/item/\\\\d+"));
        loader->add("/defs/anyitem.workflow", restDefinition("POST", "/item/.*"));
        loader->add("/defs/engine.workflow", R"({"triggers": {"internal": "EVENT_UPDATE_ENGINE"}, "blocks": {
            "start": {"type": "SetVariable", "options": {"name": "updated", "value": "&engine"},
                      "transition": {}}}})");

        // The first list serves createByName() and allWorkflows(), the next map the internal
        // events, and the last one REST requests by method. The two item definitions are only in
        // the last, so they can be found by request but are not part of allWorkflows().
        factory = std::make_unique<WorkflowFactory>(&services, &blocks, loader,
            QStringList { ":/workflows/items.workflow", ":/workflows/internal.workflow",
                ":/workflows/myinternal.workflow", "/defs/other.workflow" },
            QMap<QString, QString> { { "EVENT_UPDATE_ENGINE", "/defs/engine.workflow" } },
            QMap<int, QStringList> { { Get, { ":/workflows/items.workflow" } },
                { Post, { "/defs/other.workflow", "/defs/item.workflow", "/defs/anyitem.workflow" } } });
    }

    // Members are destroyed in reverse order, so the factory goes before the services, pool and
    // blocks it was given as pointers. Keep it last, and keep the pool ahead of the registry that
    // refers to it.
    QSharedPointer<MemoryWorkflowLoader> loader;
    vek::workflow::BlockRegistry blocks;
    vek::workflow::EvaluationPool pool { 1 };
    vek::ServiceRegistry services;
    std::unique_ptr<WorkflowFactory> factory;
};

TEST_F(WorkflowFactoryTest, ContextIsACopyOfTheBase)
{
    WorkflowContext context = factory->context();
    // The factory's base context is at level 1, so a copy is at level 2.
    EXPECT_EQ(context.level(), 2);
    EXPECT_EQ(context.serviceRegistry(), &services);
    EXPECT_EQ(context.blockRegistry(), &blocks);
    EXPECT_EQ(context.loader(), loader);
}

TEST_F(WorkflowFactoryTest, ByNameOnlyForListedPaths)
{
    WorkflowContext context = factory->context();
    std::unique_ptr<BaseWorkflow> listed(factory->createByName(&context, "items.workflow"));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->url(), "/items");

    // The first name differs only in case, the second is listed but under /defs, and the third is
    // unknown. The load counts of 0 show that a name is turned down by the list before anything is
    // loaded.
    for (const char *name : { "Items.workflow", "other.workflow", "nothing.workflow" }) {
        SCOPED_TRACE(name);
        EXPECT_EQ(factory->createByName(&context, name), nullptr);
        EXPECT_EQ(loader->loadCount(QStringLiteral(":/workflows/") + name), 0);
    }
}

TEST_F(WorkflowFactoryTest, RestTriggerFirstListedMatchWins)
{
    WorkflowContext context = factory->context();
    // The POST list is tried in order: /other does not match, /item/\d+ does, and /item/.* would
    // match too but comes later. Changing the order of the list can thus change which workflow
    // answers.
    std::unique_ptr<BaseWorkflow> workflow(factory->createForRestTrigger(&context, Post, "/item/12"));
    ASSERT_TRUE(workflow);
    EXPECT_EQ(workflow->url(), "/item/\\d+");
    EXPECT_EQ(loader->loadCount("/defs/other.workflow"), 1); // tried and deleted
    EXPECT_EQ(loader->loadCount("/defs/anyitem.workflow"), 0); // never looked at

    EXPECT_EQ(factory->createForRestTrigger(&context, Post, "/nothing"), nullptr);
    // No list exists for method 3, which gives null just as a path without a match does.
    EXPECT_EQ(factory->createForRestTrigger(&context, 3, "/item/12"), nullptr);
}

TEST_F(WorkflowFactoryTest, InternalTriggerCopiesTheEventValues)
{
    WorkflowContext context = factory->context();
    context.setVariable("engine", "old");
    context.setVariable("kept", 1);

    // The event carries a value for "engine", so the check below would notice if values were
    // copied before a workflow was found.
    const VEKEvent unknown(QStringLiteral("EVENT_NOBODY_LISTENS"), { { "engine", "x" } });
    EXPECT_EQ(factory->createForInternalTrigger(&context, unknown), nullptr);
    EXPECT_EQ(context.variables(), QVariantMap({ { "engine", "old" }, { "kept", 1 } }));

    // Event values win over variables of the same name: "engine" goes from "old" to "e1",
    // "engine.state" is added, and "kept" is left alone.
    const VEKEvent update(vek::event::UpdateEngine, { { "engine", "e1" }, { "engine.state", "production" } });
    std::unique_ptr<BaseWorkflow> workflow(factory->createForInternalTrigger(&context, update));
    ASSERT_TRUE(workflow);
    EXPECT_EQ(
        context.variables(), QVariantMap({ { "engine", "e1" }, { "engine.state", "production" }, { "kept", 1 } }));
}

// internal.workflow is listed but left out of the result. myinternal.workflow must stay, which a
// test for paths ending in "internal.workflow" would get wrong. The rest keep the order of the
// list.
TEST_F(WorkflowFactoryTest, AllWorkflowsLeaveOutTheInternalOne)
{
    const QList<BaseWorkflow *> workflows = factory->allWorkflows();
    QStringList urls;
    for (BaseWorkflow *workflow : workflows)
        urls.append(workflow->url());
    // The list holds plain pointers that the caller has to delete.
    qDeleteAll(workflows);
    EXPECT_EQ(urls, QStringList({ "/items", "/myinternal", "/other" }));
}

TEST_F(WorkflowFactoryTest, LookupsFromManyThreadsAtOnce)
{
    std::atomic<int> found { 0 };
    std::vector<std::unique_ptr<QThread>> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back(QThread::create([&] {
            for (int round = 0; round < 50; ++round) {
                // Each round has a context of its own, so the factory and what lies behind it are
                // all that the threads share.
                WorkflowContext context = factory->context();
                std::unique_ptr<BaseWorkflow> byName(factory->createByName(&context, "items.workflow"));
                std::unique_ptr<BaseWorkflow> byRest(factory->createForRestTrigger(&context, Post, "/item/7"));
                std::unique_ptr<BaseWorkflow> byEvent(
                    factory->createForInternalTrigger(&context, VEKEvent(vek::event::UpdateEngine)));
                if (byName && byRest && byEvent)
                    ++found;
            }
        }));
        threads.back()->start();
    }
    // The count is read only after each thread has ended; 8 threads with 50 rounds must give 400
    // complete rounds.
    for (auto &thread : threads)
        ASSERT_TRUE(thread->wait(30000));
    EXPECT_EQ(found, 8 * 50);
}

// The host's receiver: runs the workflow the factory has for each internal event.
class EventReceiver : public QObject
{
public:
    explicit EventReceiver(const WorkflowFactory &factory)
        : m_factory(factory)
    {
    }

    bool event(QEvent *event) override
    {
        // The type check has to come before the static_cast below, which is valid only for a
        // VEKEvent.
        if (event->type() != VEKEvent::EventType)
            return QObject::event(event);
        // A new context for each event keeps the variables of one run out of the next.
        WorkflowContext context = m_factory.context();
        std::unique_ptr<BaseWorkflow> workflow(
            m_factory.createForInternalTrigger(&context, *static_cast<VEKEvent *>(event)));
        if (workflow) {
            workflow->run();
            // The run writes its variables to this context, so the result is read from here and
            // not from the workflow.
            results.append(context.variables().value("updated").toString());
        }
        // The event counts as handled even if no workflow listens to it.
        return true;
    }

    QStringList results;

private:
    const WorkflowFactory &m_factory;
};

TEST_F(WorkflowFactoryTest, PostedEventRunsItsWorkflow)
{
    EventReceiver receiver(*factory);
    QObject raiser;
    // No workflow is registered for this event, so it must add no result. For the next one, "e7"
    // is copied into the context as "engine", and the block's "&engine" puts it into "updated",
    // which the receiver records.
    vek::postVEKEvent(&receiver, &raiser, QStringLiteral("EVENT_NOBODY_LISTENS"), { { "engine", "x" } });
    vek::postVEKEvent(&receiver, &raiser, vek::event::UpdateEngine, { { "engine", "e7" } });
    ASSERT_TRUE(vek::test::waitUntil([&] { return !receiver.results.isEmpty(); }, 5000));
    EXPECT_EQ(receiver.results, QStringList { "e7" });
}

} // namespace
