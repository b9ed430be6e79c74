/*
 * Runs one table of module answers against the five static members that invoke or book a module
 * method, to pin down where they differ in reading the reply. For each row the test builds a fresh
 * host, arranges the answer, makes the call with marker values in the out-parameters, and compares
 * the result, the error text and, for invokes, the output. It then checks the request that the
 * module received, or that it received none.
 */
#include "common/base/extensionmanager.h"
#include "core/agent/coreenginekernel.h"
#include "core/agent/messagequeuemanager.h"
#include "core/agent/nsh2client.h"

#include "fakes/fakemodule.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace {

using vek::Extension::ExtensionManager;
using vek::test::FakeModule;
using Kind = FakeModule::Kind;

// One member of the module-call family, called with the same id and input in every row.
struct Member
{
    const char *name;
    QString module;
    Kind kind;
    QString idKey; // the request key that carries the id
    // Hides the differing signatures behind one; a booking has no output, so its lambda leaves
    // that argument unused.
    std::function<bool(ExtensionManager *, QVariantMap *output, QString *error)> call;
};

constexpr int Id = 1208;
const QVariantMap Input { { "engine_id", "e-1" } };

// A booking takes a handler, but no event is delivered in these tests, so it has nothing to do.
void ignore(const QVariantMap *, void *) { }

const Member EkmInvoke { "CoreEngineKernel::invoke", "ekm", Kind::Invoke, "mid",
    [](ExtensionManager *host, QVariantMap *output, QString *error) {
        return vek::core::CoreEngineKernel::invoke(host, Id, Input, output, error);
    } };
const Member MqrbInvoke { "MessageQueueManager::invoke", "mqrb", Kind::Invoke, "mid",
    [](ExtensionManager *host, QVariantMap *output, QString *error) {
        return vek::core::MessageQueueManager::invoke(host, Id, Input, output, error);
    } };
const Member EkmBook { "CoreEngineKernel::book", "ekm", Kind::Book, "event",
    [](ExtensionManager *host, QVariantMap *, QString *error) {
        return vek::core::CoreEngineKernel::book(host, &ignore, nullptr, Id, Input, error);
    } };
const Member MqrbBook { "MessageQueueManager::book", "mqrb", Kind::Book, "event",
    [](ExtensionManager *host, QVariantMap *, QString *error) {
        return vek::core::MessageQueueManager::book(host, &ignore, nullptr, Id, Input, error);
    } };
// Differs from the other two bookings: the id travels under "mid" instead of "event", and the
// handler is passed after the input.
const Member Nsh2Book { "Nsh2Client::book", "nsh2", Kind::Book, "mid",
    [](ExtensionManager *host, QVariantMap *, QString *error) {
        return vek::core::Nsh2Client::book(host, Id, Input, &ignore, nullptr, error);
    } };

// The first three are scripted replies and the last two scripted exceptions; the two between come
// from how the host is set up, and there the call fails before it reaches the module.
enum class Answer {
    WithoutRc, // {"output"} only
    Rc0, // {"rc": 0, "error": "note", "output"}
    RcMinus3, // {"rc": -3, "error": "engine busy", "output"}
    UnknownModule, // the host has no module of that name
    NoFreeEntryPoint, // the module's library lacks kvs_free
    ThrowsStandard, // std::runtime_error("module crashed")
    ThrowsOther, // an int
};

const QVariantMap Output { { "result", 0 } };
// This map and the text below fill the out-parameters before each call: if they come back
// unchanged, the member did not write to them.
const QVariantMap Untouched { { "kept", true } };
const QString UntouchedError = QStringLiteral("kept");

struct Row
{
    const Member &member;
    Answer answer;
    bool result;
    QString error;
    QVariantMap output; // method calls only
};

class ModuleCallTest : public ::testing::Test
{
protected:
    void SetUp() override { fake.reset(); }
    void TearDown() override { fake.reset(); }

    FakeModule &fake = FakeModule::instance();
};

TEST_F(ModuleCallTest, EachMemberReadsTheReplyByItsOwnRule)
{
    // With rc -3 the invokes still hand out the module's output and add the code to it: {"result":
    // 0} becomes {"result": 0, "error_rc": -3}.
    QVariantMap failedOutput = Output;
    failedOutput.insert("error_rc", -3);
    // A reply without rc is a success for the invokes and for Nsh2Book, but a failure for the
    // other two bookings. When no reply comes back at all, EkmBook and MqrbBook put the reason in
    // the error, while the others just return false and leave the error as it was.
    const Row rows[] = {
        { EkmInvoke, Answer::WithoutRc, true, "", Output },
        { EkmInvoke, Answer::Rc0, true, "note", Output },
        { EkmInvoke, Answer::RcMinus3, false, "engine busy", failedOutput },
        { EkmInvoke, Answer::UnknownModule, false, UntouchedError, Untouched },
        { EkmInvoke, Answer::NoFreeEntryPoint, false, UntouchedError, Untouched },
        { EkmInvoke, Answer::ThrowsStandard, false, UntouchedError, Untouched },
        { EkmInvoke, Answer::ThrowsOther, false, UntouchedError, Untouched },

        { MqrbInvoke, Answer::WithoutRc, true, "", Output },
        { MqrbInvoke, Answer::Rc0, true, "note", Output },
        { MqrbInvoke, Answer::RcMinus3, false, "engine busy", failedOutput },
        { MqrbInvoke, Answer::UnknownModule, false, UntouchedError, Untouched },
        { MqrbInvoke, Answer::NoFreeEntryPoint, false, UntouchedError, Untouched },
        { MqrbInvoke, Answer::ThrowsStandard, false, UntouchedError, Untouched },
        { MqrbInvoke, Answer::ThrowsOther, false, UntouchedError, Untouched },

        { EkmBook, Answer::WithoutRc, false, "", {} },
        { EkmBook, Answer::Rc0, true, UntouchedError, {} },
        { EkmBook, Answer::RcMinus3, false, "engine busy", {} },
        { EkmBook, Answer::UnknownModule, false, "Extension 'ekm' not found", {} },
        { EkmBook, Answer::NoFreeEntryPoint, false, "'free' method is missed from extension 'ekm'", {} },
        { EkmBook, Answer::ThrowsStandard, false, "module crashed", {} },
        { EkmBook, Answer::ThrowsOther, false, "Unknown exception throw", {} },

        { MqrbBook, Answer::WithoutRc, false, "", {} },
        { MqrbBook, Answer::Rc0, true, UntouchedError, {} },
        { MqrbBook, Answer::RcMinus3, false, "engine busy", {} },
        { MqrbBook, Answer::UnknownModule, false, "Extension 'mqrb' not found", {} },
        { MqrbBook, Answer::NoFreeEntryPoint, false, "'free' method is missed from extension 'mqrb'", {} },
        { MqrbBook, Answer::ThrowsStandard, false, "module crashed", {} },
        { MqrbBook, Answer::ThrowsOther, false, "Unknown exception throw", {} },

        { Nsh2Book, Answer::WithoutRc, true, UntouchedError, {} },
        { Nsh2Book, Answer::Rc0, true, UntouchedError, {} },
        { Nsh2Book, Answer::RcMinus3, false, "engine busy", {} },
        { Nsh2Book, Answer::UnknownModule, false, UntouchedError, {} },
        { Nsh2Book, Answer::NoFreeEntryPoint, false, UntouchedError, {} },
        { Nsh2Book, Answer::ThrowsStandard, false, UntouchedError, {} },
        { Nsh2Book, Answer::ThrowsOther, false, UntouchedError, {} },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(::testing::Message() << row.member.name << ", answer " << int(row.answer));
        fake.reset();
        const QString module = row.member.module;
        // A new host for each row, so that a module added for one row is not found by the next,
        // which matters for UnknownModule.
        ExtensionManager host;
        if (row.answer == Answer::NoFreeEntryPoint)
            host.addModule(module, VEK_FAKE_MODULE_NOFREE, false);
        else if (row.answer != Answer::UnknownModule)
            host.addModule(module, FakeModule::libraryPath(), false);

        switch (row.answer) {
        case Answer::WithoutRc: {
            FakeModule::Reply reply = FakeModule::Reply::withoutRc();
            reply.output = Output;
            fake.setReply(module, row.member.kind, Id, reply);
            break;
        }
        case Answer::Rc0: {
            FakeModule::Reply reply = FakeModule::Reply::answer(0, Output);
            // An error text on a successful reply shows who passes it on: the invokes return
            // "note", the bookings leave "kept" in place.
            reply.error = "note";
            fake.setReply(module, row.member.kind, Id, reply);
            break;
        }
        case Answer::RcMinus3: {
            FakeModule::Reply reply = FakeModule::Reply::refuse(-3, QStringLiteral("engine busy"));
            reply.output = Output;
            fake.setReply(module, row.member.kind, Id, reply);
            break;
        }
        case Answer::ThrowsStandard:
            fake.setThrow(module, row.member.kind, Id, std::make_exception_ptr(std::runtime_error("module crashed")));
            break;
        case Answer::ThrowsOther:
            // An int is not derived from std::exception, so it takes a catch-all to stop it, and
            // there is no what() to read: the two bookings that report it give a fixed text.
            fake.setThrow(module, row.member.kind, Id, std::make_exception_ptr(42));
            break;
        case Answer::UnknownModule:
        case Answer::NoFreeEntryPoint:
            break;
        }

        QVariantMap output = Untouched;
        QString error = UntouchedError;
        EXPECT_EQ(row.member.call(&host, &output, &error), row.result);
        EXPECT_EQ(error, row.error);
        // Bookings never touch the output, and their rows carry an empty map that would not match
        // the untouched {"kept": true}.
        if (row.member.kind == Kind::Invoke) {
            EXPECT_EQ(output, row.output);
        }

        // What reached the module: one request, the id under the member's own key.
        const bool reached = row.answer != Answer::UnknownModule && row.answer != Answer::NoFreeEntryPoint;
        const QList<FakeModule::Call> calls = fake.calls();
        // A module that throws has still received the request, so the exception rows expect one
        // call as well. The assertion also guards the index below.
        ASSERT_EQ(calls.size(), reached ? 1 : 0);
        if (reached) {
            EXPECT_EQ(calls[0].kind, row.member.kind);
            EXPECT_EQ(
                calls[0].request, (QVariantMap { { "module", module }, { row.member.idKey, Id }, { "input", Input } }));
        }
    }
}

} // namespace
