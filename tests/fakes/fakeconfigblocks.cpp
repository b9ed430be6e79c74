/*
 * Blocks for configuration workflows that work on no real configuration: they check a session,
 * echo their options or send a response. A table gives each working block type its options, and
 * ConfigBlock turns them into definitions, so one class serves every type in the table and tells
 * them apart by m_type. The blocks meet through the workflow context, where they read request
 * headers and other variables and leave results, errors and status codes. The session list and the
 * option table are constants, built on first use.
 */
#include "fakeconfigblocks.h"

#include "common/workflow/baseworkflowblock.h"
#include "common/workflow/workflowcontext.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QList>

namespace vek::test {

namespace {

using workflow::BaseWorkflowBlock;
using workflow::BlockOption;
using workflow::WorkflowContext;

// For options that may be written out or refer to a variable.
constexpr qint32 Both = BlockOption::Literal | BlockOption::Reference;

// Filled by position in the tables below: name, types, value flags, optional. The name is kept as
// a bare pointer, so it must be a string literal or live as long as the spec.
struct OptionSpec
{
    const char *name;
    BlockOption::Types types;
    qint32 valueFlags;
    bool optional;
};

class ConfigBlock : public BaseWorkflowBlock
{
public:
    // The list alone decides which options the block has. Its subclasses look options up in these
    // definitions instead of repeating the names.
    ConfigBlock(WorkflowContext *context, const QString &type, QList<OptionSpec> options)
        : BaseWorkflowBlock(context)
        , m_type(type)
    {
        for (const OptionSpec &option : options) {
            const QString name = QString::fromLatin1(option.name);
            m_optionDefinitions.insert(
                name, BlockOption { name, option.optional ? 1 : 0, option.valueFlags, option.types });
        }
    }

protected:
    QVariant option(const char *name) const { return blockOptionValue(QString::fromLatin1(name)); }
    // A missing variable reads as an empty text, so comparing it with a block type is simply
    // false.
    QString variable(const char *name) const
    {
        return context()->variables().value(QString::fromLatin1(name)).toString();
    }

    // The block type name. It selects the behaviour where one class serves several types, and it
    // is what the "x-fail" header is compared with.
    const QString m_type;
};

// The sessions the fake session check knows: the user behind each API key, their role and their rights
// (area to levels; "*" stands for every area).
struct FakeSession
{
    const char *apiKey;
    const char *userName;
    const char *role;
    QVariantMap rights;
};

const QList<FakeSession> &fakeSessions()
{
    // Static, so the pointer that the session check takes to an entry stays good after the loop.
    static const QList<FakeSession> sessions {
        { "good-key", "tester", "admin", { { QStringLiteral("*"), QStringList { "read", "write" } } } },
        { "read-key", "reader", "help_desk", { { QStringLiteral("rule"), QStringList { "read" } } } },
    };
    return sessions;
}

class ValidateSessionBlock : public ConfigBlock
{
public:
    // Only "rights" is required, and only "session_id" may be a reference. Without a session id
    // the key reads as an empty text, matches no session and ends in 401.
    explicit ValidateSessionBlock(WorkflowContext *context)
        : ConfigBlock(context, QStringLiteral("ValidateSession"),
            { { "session_id", BlockOption::String, Both, true },
                { "rights", BlockOption::Map | BlockOption::List, BlockOption::Literal, false },
                { "role", BlockOption::String, BlockOption::Literal, true },
                { "user_name", BlockOption::String, BlockOption::Literal, true } })
    {
    }

protected:
    // Identity comes before permission: an unknown key gives 401 whatever else is asked, and only
    // a known user can get 403. For example, "read-key" with rights {"rule": ["read"]} passes,
    // with {"rule": ["write"]} it gives 403, and a mistyped key gives 401.
    bool execute() override
    {
        const QString key = option("session_id").toString();
        const FakeSession *session = nullptr;
        for (const FakeSession &candidate : fakeSessions()) {
            if (key == QLatin1String(candidate.apiKey))
                session = &candidate;
        }
        if (!session)
            return refuse(401);
        const QVariant role = option("role");
        // Roles are compared for equality, with no ranking: "good-key" is refused where
        // "help_desk" is asked for, although its rights cover every area.
        if (role.isValid() && role.toString() != QLatin1String(session->role))
            return refuse(403);
        if (!holdsRights(*session))
            return refuse(403);
        const QVariant userName = option("user_name");
        // The option holds the name of the variable to set. This comes after all checks, so a
        // refused session leaves that variable untouched.
        if (userName.isValid())
            context()->setVariable(userName.toString(), QString::fromLatin1(session->userName));
        return true;
    }

private:
    // Returns false so that execute() can set the status and fail in one statement.
    bool refuse(int status)
    {
        context()->setVariable(QStringLiteral("_validation.statuscode"), status);
        return false;
    }

    // ["*"] asks only for a signed-in user; a map names areas (a "&" key reads the area from a variable).
    bool holdsRights(const FakeSession &session) const
    {
        // A list converts to an empty map, so the loop has nothing to check; this is how ["*"]
        // passes for any known user.
        const QVariantMap required = option("rights").toMap();
        for (auto it = required.cbegin(); it != required.cend(); ++it) {
            QString area = it.key();
            if (area.startsWith(QLatin1Char('&')))
                area = context()->variables().value(area.mid(1)).toString();
            // An area's own entry wins over "*", and with neither the list is empty. "good-key"
            // has no entry for "rule" and gets read and write through "*"; "read-key" gets read
            // for "rule" and nothing for any other area. Every level asked for must be in the
            // list.
            const QStringList granted
                = session.rights.value(area, session.rights.value(QStringLiteral("*"))).toStringList();
            for (const QString &level : it.value().toStringList()) {
                if (!granted.contains(level))
                    return false;
            }
        }
        return true;
    }
};

class WorkingBlock : public ConfigBlock
{
public:
    using ConfigBlock::ConfigBlock;

protected:
    bool execute() override
    {
        // The header names one block type, so a test can make a single step of a workflow fail
        // while the other types still succeed.
        if (variable("rest.header.x-fail") == m_type) {
            const QVariant reason = context()->variables().value(QStringLiteral("rest.header.x-reason"));
            // Not every type has this option, ListItems and GetItem for instance. For those the
            // reason is dropped, and only "errorMap" tells of the failure.
            if (m_optionDefinitions.contains(QStringLiteral("errorMessage")))
                context()->setVariable(
                    option("errorMessage").toString(), reason.isValid() ? reason.toString() : QString());
            context()->setVariable(QStringLiteral("errorMap"), QVariantMap { { QStringLiteral("invalid"), m_type } });
            return false;
        }
        // The echo lets a test see which values reached the block. "output" and "errorMessage" are
        // left out because they name variables to write. GetItem with id "7" and type "rule" gives
        // block "GetItem", id "7" and type "rule", plus an entry for "keys" even when it was not
        // given.
        QVariantMap result { { QStringLiteral("block"), m_type } };
        for (auto it = m_optionDefinitions.cbegin(); it != m_optionDefinitions.cend(); ++it) {
            if (it.key() != QLatin1String("output") && it.key() != QLatin1String("errorMessage"))
                result.insert(it.key(), blockOptionValue(it.key()));
        }
        // A creation gives the new item's id, which the definition reads the item back by.
        if (!m_optionDefinitions.contains(QStringLiteral("output")))
            return true;
        // Holds the name of the target variable, not a value. Types without this option have
        // already returned, so ModifyItem or DeleteItem leave no result behind.
        const QVariant output = option("output");
        if (output.isValid())
            context()->setVariable(output.toString(),
                m_type == QLatin1String("CreateItem") ? QVariant(QStringLiteral("42")) : QVariant(result));
        return true;
    }
};

// Text is sent as it is, without JSON quotes: the text ok gives the two bytes ok, while a map
// gives an object such as {"a":1}. An invalid body gives empty bytes.
QByteArray bodyText(const QVariant &body)
{
    if (body.typeId() == QMetaType::QVariantMap || body.typeId() == QMetaType::QVariantList)
        return QJsonDocument::fromVariant(body).toJson(QJsonDocument::Compact);
    return body.toString().toUtf8();
}

class ReplyBlock : public ConfigBlock
{
public:
    ReplyBlock(WorkflowContext *context, const QString &type)
        : ConfigBlock(context, type,
            { { "response.code", BlockOption::Integer, Both, false },
                { "response.body", BlockOption::Any, Both, false } })
    {
    }

protected:
    bool execute() override
    {
        QVariant body = option("response.body");
        // Wrapping turns any body into a map, so bodyText() writes JSON even for plain text:
        // denied becomes {"err":"denied"}.
        if (m_type == QLatin1String("ErrorRestResponse"))
            body = QVariantMap { { QStringLiteral("err"), body } };
        return sendResponse(option("response.code").toInt(), bodyText(body), true, {});
    }
};

// Declares no options and leaves the context as it is.
class EmptyBlock : public BaseWorkflowBlock
{
public:
    using BaseWorkflowBlock::BaseWorkflowBlock;

protected:
    bool execute() override { return true; }
};

constexpr BlockOption::Types Text = BlockOption::String;
constexpr BlockOption::Types Value = BlockOption::Any;

// The working block types and the options the embedded definitions give them.
const QMap<QString, QList<OptionSpec>> &workingBlockOptions()
{
    // The keys are the names the blocks are registered under, so a new entry here is enough to add
    // a working block. The options "output" and "errorMessage" steer WorkingBlock: a type without
    // "output" sets no result, and one without "errorMessage" reports failures through "errorMap"
    // alone.
    static const QMap<QString, QList<OptionSpec>> options {
        { QStringLiteral("ParseJsonBody"), { { "output", Text, BlockOption::Literal, false } } },
        { QStringLiteral("ListItems"),
            { { "output", Text, BlockOption::Literal, false }, { "type", Text, Both, false },
                { "keys", Text, Both, true } } },
        { QStringLiteral("GetItem"),
            { { "output", Text, BlockOption::Literal, false }, { "id", Text, Both, false },
                { "type", Text, Both, false }, { "keys", Text, Both, true } } },
        { QStringLiteral("CreateItem"),
            { { "item", Value, BlockOption::Reference, false }, { "type", Text, Both, false },
                { "output", Text, BlockOption::Literal, false }, { "errorMessage", Text, BlockOption::Literal, false },
                { "user", Text, Both, true } } },
        { QStringLiteral("ModifyItem"),
            { { "modification", Value, BlockOption::Reference, false }, { "id", Text, Both, false },
                { "type", Text, Both, false }, { "errorMessage", Text, BlockOption::Literal, false },
                { "user", Text, Both, true } } },
        { QStringLiteral("ReorderItem"),
            { { "modification", Value, BlockOption::Reference, false }, { "type", Text, Both, false },
                { "errorMessage", Text, BlockOption::Literal, false }, { "user", Text, Both, true } } },
        { QStringLiteral("DeleteItem"),
            { { "id", Text, Both, false }, { "type", Text, Both, false },
                { "errorMessage", Text, BlockOption::Literal, false }, { "user", Text, Both, true } } },
        { QStringLiteral("GetPage"), { { "output", Text, BlockOption::Literal, false }, { "id", Text, Both, false } } },
        { QStringLiteral("ModifyPage"),
            { { "values", Value, BlockOption::Reference, false }, { "id", Text, Both, false },
                { "errorMessage", Text, BlockOption::Literal, false }, { "user", Text, Both, true } } },
        { QStringLiteral("StoreSchema"),
            { { "output", Text, BlockOption::Literal, false },
                { "config_only", BlockOption::Bool, BlockOption::Literal, true } } },
        { QStringLiteral("StoreSchemaSerial"), { { "output", Text, BlockOption::Literal, false } } },
        { QStringLiteral("StoreDefaultConfig"), { { "output", Text, BlockOption::Literal, false } } },
        { QStringLiteral("ExportConfig"), { { "output", Text, BlockOption::Literal, false } } },
        { QStringLiteral("ImportConfig"),
            { { "item", Value, BlockOption::Reference, false }, { "errorMessage", Text, BlockOption::Literal, false },
                { "user", Text, Both, true } } },
        { QStringLiteral("UpgradeConfig"),
            { { "config", Value, BlockOption::Reference, false }, { "errorMessage", Text, BlockOption::Literal, false },
                { "output", Text, BlockOption::Literal, false } } },
    };
    return options;
}

} // namespace

void registerFakeConfigBlocks(workflow::BlockRegistry &registry)
{
    registry.insert(QStringLiteral("ValidateSession"), [](WorkflowContext *c) { return new ValidateSessionBlock(c); });
    // One class serves both names. The factory captures the name by value, since the loop variable
    // is gone when the factory runs.
    for (const QString &type : { QStringLiteral("RestResponse"), QStringLiteral("ErrorRestResponse") })
        registry.insert(type, [type](WorkflowContext *c) { return new ReplyBlock(c, type); });
    registry.insert(QStringLiteral("Empty"), [](WorkflowContext *c) { return new EmptyBlock(c); });
    const auto &working = workingBlockOptions();
    for (auto it = working.cbegin(); it != working.cend(); ++it) {
        // Copies for the factory to own: it is kept in the registry and runs after this loop has
        // ended, once for each block made.
        const QString type = it.key();
        const auto options = it.value();
        registry.insert(type, [type, options](WorkflowContext *c) { return new WorkingBlock(c, type, options); });
    }
}

} // namespace vek::test
