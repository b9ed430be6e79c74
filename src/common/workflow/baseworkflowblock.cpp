/*
 * Carries out one execution of a block and offers block types the means to read options and reply.
 * run() stores the raw options and calls execute(), turning a vek::Exception into a plain false
 * for the run loop. While executing, a block asks blockOptionValue() for its options, which are
 * checked against the definitions and resolved through the context's variables. Replies are built
 * up in layers: a download becomes a response, a response becomes a message, and send() passes
 * that to the context's channel.
 */
#include "common/workflow/baseworkflowblock.h"

#include "common/base/exception.h"
#include "common/communication/channeltimeouts.h"
#include "common/communication/restchannel.h"
#include "common/log/log.h"
#include "common/protocol/rest/BackendMsg.pb.h"
#include "common/workflow/workflowcontext.h"
#include "common/workflow/workflowexception.h"
#include "common/workflow/workflowlog.h"

#include <QStringList>
#include <QThread>
#include <QUrl>

#include <functional>
#include <memory>
#include <utility>

namespace vek::workflow {

namespace {

const QString Category = QStringLiteral("common.workflow");
const QString ReferencePrefix = QStringLiteral("&");

using TypeCheck = std::function<bool(const QVariant &)>;

// Any double is accepted, even 4.5, but a string must parse as a whole int: "42" passes and "4.5"
// does not.
bool isIntegerValue(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return true;
    default:
        break;
    }
    bool ok = false;
    value.toInt(&ok);
    return ok;
}

// Visited in ascending flag order; the first selected check that passes accepts the value.
const QMap<BlockOption::Type, TypeCheck> &typeChecks()
{
    // String accepts whatever converts to non-empty text, so the number 5 passes too. An empty
    // string fails that check and needs Any or StringConvertible.
    static const QMap<BlockOption::Type, TypeCheck> checks {
        { BlockOption::String, [](const QVariant &value) { return !value.toString().isEmpty(); } },
        { BlockOption::Integer, isIntegerValue },
        { BlockOption::List,
            [](const QVariant &value) {
                return value.typeId() == QMetaType::QVariantList || value.typeId() == QMetaType::QStringList;
            } },
        { BlockOption::Map, [](const QVariant &value) { return value.typeId() == QMetaType::QVariantMap; } },
        { BlockOption::Bool, [](const QVariant &value) { return value.typeId() == QMetaType::Bool; } },
        { BlockOption::Any, [](const QVariant &value) { return value.isValid(); } },
        { BlockOption::StringConvertible, [](const QVariant &value) { return value.canConvert<QString>(); } },
    };
    return checks;
}

QString loggedValue(const BlockOption &definition, const QVariant &value)
{
    return (definition.valueFlags & BlockOption::Masked) ? QStringLiteral("***") : debugText(value);
}

} // namespace

BaseWorkflowBlock::BaseWorkflowBlock(WorkflowContext *context)
    : m_context(context)
{
}

BaseWorkflowBlock::~BaseWorkflowBlock() = default;

bool BaseWorkflowBlock::run(const QVariantMap &options)
{
    if (isCurrentWorkInterrupted())
        return false;
    // Must come before execute(), since blockOptionValue() reads the options from this member.
    m_options = options;
    try {
        return execute();
    } catch (const RestException &e) {
        VEK_LOG_DEBUG(1113, Category, "Workflow block ended with REST exception",
            { "workflow_id", currentWorkflowId() }, { "error", e.message() });
        // These outlive the block, so the block at the error target can read them, for example as
        // "&_errorCode". The message is stored twice: in a map under "err" and as plain text.
        m_context->setVariable(QStringLiteral("_errorCode"), e.statusCode());
        m_context->setVariable(QStringLiteral("_errorMsg"), QVariantMap { { QStringLiteral("err"), e.message() } });
        m_context->setVariable(QStringLiteral("_errorMsgString"), e.message());
    } catch (const Exception &e) {
        VEK_LOG_DEBUG(97, Category, "Workflow block ended with exception", { "workflow_id", currentWorkflowId() },
            { "error", e.message() });
        onError(e);
    }
    return false;
}

// An optional option that is missing, or that refers to an unset variable, gives an invalid
// QVariant and skips the type check, so callers must test isValid() before using it.
QVariant BaseWorkflowBlock::blockOptionValue(const QString &name) const
{
    const auto definitionIt = m_optionDefinitions.constFind(name);
    if (definitionIt == m_optionDefinitions.cend())
        throw Exception(QStringLiteral("Block do not have option '%1'").arg(name));
    const BlockOption &definition = definitionIt.value();
    const bool required = definition.optional == 0;

    const auto optionIt = m_options.constFind(name);
    if (optionIt == m_options.cend()) {
        if (required)
            throw Exception(QStringLiteral("Required option missing '%1'").arg(name));
        return QVariant();
    }
    const QVariant &raw = optionIt.value();
    const QVariantMap &variables = m_context->variables();

    QVariant result;
    // A reference that cannot be resolved never falls back to its literal text: it either throws
    // or returns an invalid value. Without the Reference flag, "&user" is kept as ordinary text.
    if ((definition.valueFlags & BlockOption::Reference) && isReference(raw)) {
        result = variables.value(referenceName(raw));
        if (!result.isValid()) {
            if (required) {
                throw Exception(
                    QStringLiteral("Required option '%1' use invalid reference '%2'").arg(name, raw.toString()));
            }
            return QVariant();
        }
    }
    if ((definition.valueFlags & BlockOption::Literal) && !result.isValid())
        result = raw;
    // Reached, for example, when an option that allows only references is given plain text.
    if (!result.isValid())
        throw Exception(QStringLiteral("No value available for option '%1'").arg(name));

    if (result.typeId() == QMetaType::QVariantMap) {
        VEK_LOG_DEBUG(
            2647, Category, "BlockOptionValue raw", { "name", name }, { "value", loggedValue(definition, result) });
        // One level deep, values only: keys stay as written.
        QVariantMap map = result.toMap();
        for (auto it = map.begin(); it != map.end(); ++it) {
            // Entries are resolved whatever the option's flags are, and an unset variable leaves
            // an invalid value in the map instead of throwing.
            if (isReference(it.value()))
                it.value() = variables.value(referenceName(it.value()));
        }
        result = map;
    }
    VEK_LOG_DEBUG(2648, Category, "BlockOptionValue", { "name", name }, { "value", loggedValue(definition, result) });

    // Checked last, so for a reference it is the variable's value that must have the right type,
    // not the "&" text.
    if (!isValidType(result, definition.types))
        throw Exception(QStringLiteral("Invalid value type for option '%1'").arg(name));
    return result;
}

// One matching type is enough; a definition with no types set rejects every value.
bool BaseWorkflowBlock::isValidType(const QVariant &value, BlockOption::Types types)
{
    const auto &checks = typeChecks();
    for (auto it = checks.cbegin(); it != checks.cend(); ++it) {
        if (types.testFlags(it.key()) && it.value()(value))
            return true;
    }
    return false;
}

bool BaseWorkflowBlock::isReference(const QVariant &value)
{
    return value.toString().startsWith(ReferencePrefix);
}

// "&user" gives "user"; a value that is not a reference gives an empty name.
QString BaseWorkflowBlock::referenceName(const QVariant &value)
{
    return isReference(value) ? value.toString().mid(ReferencePrefix.size()) : QString();
}

// A block type that does not override this counts as failed, which sends the run to the block's
// error target.
bool BaseWorkflowBlock::execute()
{
    return false;
}

void BaseWorkflowBlock::onError(const Exception &) { }

bool BaseWorkflowBlock::send(protocol::BackendMsg *message)
{
    // Frees the message if there is no channel; otherwise release() hands it over to the channel's
    // send().
    std::unique_ptr<protocol::BackendMsg> owned(message);
    communication::RestChannel *channel = m_context->channel();
    if (channel && channel->send(owned.release(), communication::defaultChannelTimeout()))
        return true;
    throw WorkflowException(QStringLiteral("Cannot send message to Frontend"));
}

bool BaseWorkflowBlock::sendResponse(int code, const QByteArray &body, bool last, const QMap<QString, QString> &headers)
{
    auto message = std::make_unique<protocol::BackendMsg>();
    protocol::BackendMsg_RestResponse *response = message->mutable_response();
    response->set_code(code);
    // The explicit length keeps zero bytes within binary bodies.
    response->set_body(body.constData(), static_cast<size_t>(body.size()));
    response->set_last(last);
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        protocol::BackendMsg_RestResponse_ResponseHeader *header = response->add_headers();
        header->set_key(it.key().toStdString());
        header->set_value(it.value().toStdString());
    }
    return send(message.release());
}

// Content-Length comes from size and not from data, so when data is only a part, size has to be
// that of the whole download.
void BaseWorkflowBlock::sendDownload(
    const QByteArray &data, bool last, const QString &fileName, qint64 size, const QString &contentType)
{
    const QMap<QString, QString> headers {
        { QStringLiteral("Content-Type"), contentType },
        { QStringLiteral("Content-Length"), QString::number(size) },
        { QStringLiteral("Content-Disposition"), attachmentDisposition(fileName) },
    };
    sendResponse(200, data, last, headers);
}

QString attachmentDisposition(const QString &fileName)
{
    QString name;
    name.reserve(fileName.size());
    for (const QChar c : fileName) {
        if (c.category() != QChar::Other_Control)
            name.append(c);
    }
    QString quoted = name;
    // Backslashes go first; otherwise those added in front of quotes would be doubled again. The
    // name a"b.txt becomes a\"b.txt here and a%22b.txt in the encoded form.
    quoted.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('"'), QLatin1String("\\\""));
    // The attribute characters that may stand unencoded in an extended parameter value.
    const QByteArray encoded = QUrl::toPercentEncoding(name, QByteArrayLiteral("!#$&+-.^_`|~"));
    // Both values go into a single arg() call because they may contain "%" and digits, which a
    // second, chained call would take for place markers.
    return QStringLiteral("attachment; filename=\"%1\"; filename*=UTF-8''%2").arg(quoted, QString::fromLatin1(encoded));
}

} // namespace vek::workflow
