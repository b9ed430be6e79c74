/*
 * Checks how a workflow block resolves its options, reports failures and sends replies, with a
 * block whose work is a function supplied by the test. A test defines the options, calls run()
 * with values, and the supplied function uses the block's lookup or send methods from within
 * execute(). An exception thrown there makes run() return false and ends up either in onError() or
 * in the context's error variables. The reply tests give the context a channel over a socket pair
 * and decode the length-prefixed message at the other end.
 */
#include "common/base/exception.h"
#include "common/communication/channeltimeouts.h"
#include "common/communication/restchannel.h"
#include "common/log/logger.h"
#include "common/protocol/rest/BackendMsg.pb.h"
#include "common/protocol/rest/FrontendMsg.pb.h"
#include "common/workflow/baseworkflowblock.h"
#include "common/workflow/workflowcontext.h"
#include "common/workflow/workflowexception.h"

#include "common/communication/channeltestutil.h"
#include "fakes/recordingoutput.h"

#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>

namespace {

using vek::test::RecordingOutput;
using vek::workflow::BaseWorkflowBlock;
using vek::workflow::BlockOption;
using vek::workflow::WorkflowContext;

// A block whose work and option definitions the test supplies; records what reaches onError.
class TestBlock : public BaseWorkflowBlock
{
public:
    // Without a work function the block simply succeeds.
    explicit TestBlock(WorkflowContext *context, std::function<bool(TestBlock &)> work = {})
        : BaseWorkflowBlock(context)
        , m_work(std::move(work))
    {
    }

    // Files the option under its own name, the key by which it is looked up, so it must be called
    // before run().
    void define(const BlockOption &option) { m_optionDefinitions.insert(option.name, option); }

    // Tells a block that ran and failed from one that was never started; run() returns false for
    // both.
    bool executed = false;
    QStringList errors;

protected:
    bool execute() override
    {
        // Set before the work starts, so a block whose work throws still counts as executed.
        executed = true;
        // Calling an empty std::function would throw, hence the test.
        return m_work ? m_work(*this) : true;
    }
    void onError(const vek::Exception &error) override { errors.append(error.message()); }

private:
    std::function<bool(TestBlock &)> m_work;
};

constexpr qint32 LiteralOrReference = BlockOption::Literal | BlockOption::Reference;

TEST(BaseWorkflowBlock, OptionValues)
{
    // Names with dots are flat keys: "rest.params.2" is one variable, not a path into nested maps.
    const QVariantMap variables { { "rest.params.2", "7" }, { "errorMessage", "DB" } };
    struct Row
    {
        const char *name;
        BlockOption definition;
        QVariantMap options;
        // Compared only when no error is expected; rows that throw leave it empty.
        QVariant expected;
        QString error; // expected message when the lookup throws
    };
    const BlockOption anyRequired { "id", 0, LiteralOrReference, BlockOption::Any };
    // The 1 in second place makes the option optional: a missing value or an unset reference then
    // gives an invalid QVariant where the required option throws.
    const BlockOption anyOptional { "id", 1, LiteralOrReference, BlockOption::Any };
    const QVariantMap unsetReference { { "id", "&rest.params.9" } };
    // In the map row "&errorMessage" becomes "DB" as a value but stays as it is as a key or inside
    // the inner map, and the unset "&nothing" gives an invalid entry without an error, although
    // the option is required. The integer rows show that types are checked, not converted: "12"
    // stays text and 1.5 passes unchanged, while "1x" is refused.
    const QList<Row> rows = {
        { "reference resolved", anyRequired, { { "id", "&rest.params.2" } }, "7", {} },
        { "required reference unset", anyRequired, unsetReference, {},
            "Required option 'id' use invalid reference '&rest.params.9'" },
        { "optional reference unset", anyOptional, unsetReference, QVariant(), {} },
        { "literal only keeps the ampersand", { "id", 0, BlockOption::Literal, BlockOption::Any },
            { { "id", "&rest.params.2" } }, "&rest.params.2", {} },
        { "reference only given a literal", { "id", 0, BlockOption::Reference, BlockOption::Any }, { { "id", "x" } },
            {}, "No value available for option 'id'" },
        { "required missing", anyRequired, {}, {}, "Required option missing 'id'" },
        { "optional missing", anyOptional, {}, QVariant(), {} },
        { "map values resolved one level, keys untouched", { "id", 0, BlockOption::Literal, BlockOption::Map },
            { { "id",
                QVariantMap { { "err", "&errorMessage" }, { "&errorMessage", "k" }, { "gone", "&nothing" },
                    { "inner", QVariantMap { { "e", "&errorMessage" } } } } } },
            QVariantMap { { "err", "DB" }, { "&errorMessage", "k" }, { "gone", QVariant() },
                { "inner", QVariantMap { { "e", "&errorMessage" } } } },
            {} },
        { "integer text", { "id", 0, BlockOption::Literal, BlockOption::Integer }, { { "id", "12" } }, "12", {} },
        { "integer with letters", { "id", 0, BlockOption::Literal, BlockOption::Integer }, { { "id", "1x" } }, {},
            "Invalid value type for option 'id'" },
        { "integer admits a double", { "id", 0, BlockOption::Literal, BlockOption::Integer }, { { "id", 1.5 } }, 1.5,
            {} },
        { "string or list given a list", { "id", 0, BlockOption::Literal, BlockOption::String | BlockOption::List },
            { { "id", QVariantList { 1 } } }, QVariantList { 1 }, {} },
        { "no type accepts nothing", { "id", 0, BlockOption::Literal, {} }, { { "id", "x" } }, {},
            "Invalid value type for option 'id'" },
    };

    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        WorkflowContext context;
        context.addVariables(variables);
        // The lookup has to happen inside execute(), because run() supplies the option values and
        // turns an exception into a recorded error.
        TestBlock block(&context, [&row](TestBlock &self) {
            if (row.error.isEmpty()) {
                EXPECT_EQ(self.blockOptionValue(QStringLiteral("id")), row.expected);
            } else {
                self.blockOptionValue(QStringLiteral("id"));
                // Reached only if the lookup returned where it should have thrown.
                ADD_FAILURE() << "no exception";
            }
            return true;
        });
        block.define(row.definition);
        EXPECT_EQ(block.run(row.options), row.error.isEmpty());
        // Exactly one message for a failing lookup and none otherwise, so an error reported twice
        // fails as well.
        EXPECT_EQ(block.errors, row.error.isEmpty() ? QStringList() : QStringList { row.error });
    }
}

TEST(BaseWorkflowBlock, UndefinedOptionIsAnError)
{
    WorkflowContext context;
    // A value for "nope" is passed to run() but the option is never defined, so the definition
    // decides and not the presence of a value.
    TestBlock block(&context, [](TestBlock &self) { return self.blockOptionValue(QStringLiteral("nope")).isValid(); });
    EXPECT_FALSE(block.run({ { "nope", 1 } }));
    EXPECT_EQ(block.errors, QStringList { "Block do not have option 'nope'" });
}

TEST(BaseWorkflowBlock, MapOptionIsLoggedBeforeAndAfterResolvingAndMaskedWhenAsked)
{
    RecordingOutput *recorder = RecordingOutput::install();
    WorkflowContext context;
    context.setVariable(QStringLiteral("secret"), QStringLiteral("s3cr3t"));
    TestBlock block(&context, [](TestBlock &self) {
        self.blockOptionValue(QStringLiteral("plain"));
        self.blockOptionValue(QStringLiteral("masked"));
        return true;
    });
    block.define({ "plain", 0, BlockOption::Literal, BlockOption::Map });
    block.define({ "masked", 0, BlockOption::Literal | BlockOption::Masked, BlockOption::Map });
    // Both options get the same map, so any difference between their log records comes from the
    // masking.
    const QVariantMap value { { "p", "&secret" } };
    ASSERT_TRUE(block.run({ { "plain", value }, { "masked", value } }));
    ASSERT_TRUE(recorder->settle());

    // Id 2647 is logged before the references are resolved and 2648 after, once for each option
    // and in the order of the lookups.
    for (quint64 id : { 2647, 2648 }) {
        SCOPED_TRACE(id);
        const auto records = recorder->recordsWithId(id);
        // Stops here on a wrong count, since the records are indexed below.
        ASSERT_EQ(records.size(), 2);
        EXPECT_EQ(RecordingOutput::field(*records[0], "name"), "plain");
        EXPECT_EQ(RecordingOutput::field(*records[1], "name"), "masked");
        // Checked for both ids: neither the reference nor the resolved value of a masked option
        // reaches the log.
        EXPECT_EQ(RecordingOutput::field(*records[1], "value"), "***");
    }
    // The unmasked option shows the step between the two records: first the reference "&secret",
    // then the variable's value.
    EXPECT_TRUE(RecordingOutput::field(*recorder->recordsWithId(2647)[0], "value").contains("&secret"));
    EXPECT_TRUE(RecordingOutput::field(*recorder->recordsWithId(2648)[0], "value").contains("s3cr3t"));
    Log::Logger::instance()->removeAllOutputs();
}

TEST(BaseWorkflowBlock, RestExceptionFillsTheErrorVariablesWithoutOnError)
{
    WorkflowContext context;
    // The return type is spelled out because a body that only throws would be deduced as void.
    TestBlock block(&context, [](TestBlock &) -> bool { throw vek::RestException(404, QStringLiteral("Not here")); });
    EXPECT_FALSE(block.run({}));
    EXPECT_TRUE(block.errors.isEmpty());
    EXPECT_EQ(context.variables().value("_errorCode"), QVariant(404));
    // The message is stored twice: wrapped in a map under "err", and below as a plain string.
    EXPECT_EQ(context.variables().value("_errorMsg"), QVariant(QVariantMap { { "err", "Not here" } }));
    EXPECT_EQ(context.variables().value("_errorMsgString"), QVariant("Not here"));
}

TEST(BaseWorkflowBlock, OtherExceptionsReachOnErrorAndLeaveTheVariables)
{
    WorkflowContext context;
    TestBlock block(&context, [](TestBlock &) -> bool { throw vek::workflow::WorkflowException(QStringLiteral("w")); });
    EXPECT_FALSE(block.run({}));
    EXPECT_EQ(block.errors, QStringList { "w" });
    // Only a RestException fills the error variables; for other exceptions the context stays
    // untouched.
    EXPECT_TRUE(context.variables().isEmpty());
}

TEST(BaseWorkflowBlock, StopBeforeRunExecutesNothing)
{
    WorkflowContext context;
    // If the work did run, its exception would set the error variables, so the empty context below
    // is a second proof that it did not.
    TestBlock block(&context, [](TestBlock &) -> bool { throw vek::RestException(500, QStringLiteral("x")); });
    // Starts as true so that the false expected below can only come from run().
    bool result = true;
    // The main thread ignores interruption requests: stop a thread of our own.
    std::unique_ptr<QThread> thread(QThread::create([&] {
        QThread::currentThread()->requestInterruption();
        result = block.run({});
    }));
    thread->start();
    // Only after the thread has ended may the result and the block be read here.
    ASSERT_TRUE(thread->wait(5000));
    EXPECT_FALSE(result);
    EXPECT_FALSE(block.executed);
    EXPECT_TRUE(context.variables().isEmpty());
}

TEST(BaseWorkflowBlock, ReplyWithoutChannelFails)
{
    WorkflowContext context;
    TestBlock block(&context, [](TestBlock &self) { return self.sendResponse(200, "x", true, {}); });
    EXPECT_FALSE(block.run({}));
    // The missing channel is reported through onError() and not just by a false return value.
    EXPECT_EQ(block.errors, QStringList { "Cannot send message to Frontend" });
}

// Creates a new message on each call; whoever calls it takes over the object.
google::protobuf::Message *newFrontendMsg()
{
    return new vek::protocol::FrontendMsg;
}

// A level-2 context whose channel writes to one end of a socket pair; frames are read at the other.
class BlockReplyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The context's close drains for one poll period when the peer sends nothing.
        vek::communication::setChannelPollPeriod(50);
        executor = std::make_unique<WorkflowContext>(base);
        executor->setChannel(new RestChannel(sockets.local(), newFrontendMsg));
        // Hands the descriptor to the channel, so the socket pair does not close it as well.
        sockets.local() = -1;
    }

    void TearDown() override
    {
        // Closes the channel while the short poll period is still set; after the next line the
        // drain would take 1000 ms.
        executor.reset();
        vek::communication::setChannelPollPeriod(1000);
    }

    // Reads one frame: a four-byte length, lowest byte first, then exactly that many bytes. The
    // channel is still open at this point, so asking for more than the frame holds would wait for
    // data that does not come.
    vek::protocol::BackendMsg readReply()
    {
        const QByteArray length = vek::test::readExactly(sockets.peer(), 4);
        EXPECT_EQ(length.size(), 4);
        // Bytes 2C 01 00 00 give 0x2C + (0x01 << 8) = 300. The cast to uchar comes first because
        // char may be signed, and a byte of 0x80 or more would then fill the upper bits with ones.
        const quint32 size = quint32(uchar(length[0])) | quint32(uchar(length[1])) << 8
            | quint32(uchar(length[2])) << 16 | quint32(uchar(length[3])) << 24;
        const QByteArray payload = vek::test::readExactly(sockets.peer(), qsizetype(size));
        vek::protocol::BackendMsg message;
        EXPECT_TRUE(message.ParseFromArray(payload.constData(), int(payload.size())));
        return message;
    }

    // Keeps the order in which the headers were sent, so comparing the lists checks the order too.
    static QList<QPair<QString, QString>> headers(const vek::protocol::BackendMsg &message)
    {
        QList<QPair<QString, QString>> list;
        for (const auto &header : message.response().headers())
            list.append({ QString::fromStdString(header.key()), QString::fromStdString(header.value()) });
        return list;
    }

    using RestChannel = vek::communication::RestChannel;

    vek::test::SocketPair sockets;
    // Declared before the context built from it, so it is destroyed later.
    WorkflowContext base;
    std::unique_ptr<WorkflowContext> executor;
};

TEST_F(BlockReplyTest, ResponseCarriesHeadersInKeyOrder)
{
    TestBlock block(executor.get(), [](TestBlock &self) {
        // The explicit length of 4 keeps the zero byte inside the body; taken as a C string it
        // would end after "b". X-B is given first, yet Content-Type is expected first.
        return self.sendResponse(
            201, QByteArray("b\0dy", 4), false, { { "X-B", "2" }, { "Content-Type", "text/plain" } });
    });
    ASSERT_TRUE(block.run({}));
    const vek::protocol::BackendMsg reply = readReply();
    EXPECT_EQ(reply.response().code(), 201);
    EXPECT_EQ(reply.response().body(), std::string("b\0dy", 4));
    EXPECT_FALSE(reply.response().last());
    EXPECT_EQ(headers(reply), (QList<QPair<QString, QString>> { { "Content-Type", "text/plain" }, { "X-B", "2" } }));
}

TEST_F(BlockReplyTest, DownloadQuotesTheSubmittedFileName)
{
    // A name with all the awkward characters at once: a quote, a backslash, a semicolon, a line
    // break that would otherwise begin a new header line, and a letter outside ASCII.
    const QString fileName = QStringLiteral("a\"b\\c;\r\nSet-Cookie: x=1 \u00e9.txt");
    TestBlock block(executor.get(), [&fileName](TestBlock &self) {
        self.sendDownload("data", true, fileName, 4, QStringLiteral("application/octet-stream"));
        return true;
    });
    ASSERT_TRUE(block.run({}));
    const vek::protocol::BackendMsg reply = readReply();
    EXPECT_EQ(reply.response().code(), 200);
    EXPECT_EQ(reply.response().body(), "data");
    EXPECT_TRUE(reply.response().last());
    // The line break is dropped from both forms of the name. The quoted form puts a backslash
    // before the quote and the backslash and leaves the semicolon alone; the second form
    // percent-encodes the UTF-8 bytes, so the accented letter becomes %C3%A9 and the space %20.
    EXPECT_EQ(headers(reply),
        (QList<QPair<QString, QString>> {
            { "Content-Disposition",
                QStringLiteral("attachment; filename=\"a\\\"b\\\\c;Set-Cookie: x=1 \u00e9.txt\"; "
                               "filename*=UTF-8''a%22b%5Cc%3BSet-Cookie%3A%20x%3D1%20%C3%A9.txt") },
            { "Content-Length", "4" },
            { "Content-Type", "application/octet-stream" },
        }));
}

// An empty name still yields both parameters, the second with nothing after its charset prefix.
TEST(AttachmentDisposition, EmptyName)
{
    EXPECT_EQ(vek::workflow::attachmentDisposition(QString()),
        QStringLiteral("attachment; filename=\"\"; filename*=UTF-8''"));
}

} // namespace
