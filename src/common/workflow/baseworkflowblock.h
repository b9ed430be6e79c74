#pragma once

#include "common/workflow/blockoption.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace vek {
class Exception;
namespace protocol {
class BackendMsg;
}
} // namespace vek

namespace vek::workflow {

class WorkflowContext;

// The base of every block type: resolves the options of one execution against the run's variables, turns
// a failed execution into the run's error variables and replies to the front end over the run's channel.
class BaseWorkflowBlock
{
public:
    explicit BaseWorkflowBlock(WorkflowContext *context);
    virtual ~BaseWorkflowBlock();

    // The only entry of the run loop. False when the work failed or raised a vek::Exception, or when the
    // thread has been asked to stop (then nothing is executed).
    bool run(const QVariantMap &options);

    const QMap<QString, BlockOption> &optionDefinitions() const { return m_optionDefinitions; }
    bool acceptsUndefinedOptions() const { return m_acceptsUndefinedOptions; }

    // Throws vek::Exception for an undefined option, a missing required one or a value of the wrong type.
    QVariant blockOptionValue(const QString &name) const;

    static bool isValidType(const QVariant &value, BlockOption::Types types);
    static bool isReference(const QVariant &value);
    static QString referenceName(const QVariant &value);

protected:
    virtual bool execute();
    // Called for a vek::Exception of the work that is not a vek::RestException.
    virtual void onError(const Exception &error);

public:
    // Replies; each throws WorkflowException "Cannot send message to Frontend" when it cannot be sent.
    // Takes ownership of the message.
    virtual bool send(protocol::BackendMsg *message);
    virtual bool sendResponse(int code, const QByteArray &body, bool last, const QMap<QString, QString> &headers);
    virtual void sendDownload(
        const QByteArray &data, bool last, const QString &fileName, qint64 size, const QString &contentType);

protected:
    WorkflowContext *context() const { return m_context; }
    const QVariantMap &options() const { return m_options; }

    WorkflowContext *m_context;
    QVariantMap m_options;
    QMap<QString, BlockOption> m_optionDefinitions; // filled by a block type's constructor
    bool m_acceptsUndefinedOptions = false;

private:
    Q_DISABLE_COPY(BaseWorkflowBlock)
};

// The "Content-Disposition" value of a download: the name quoted and escaped, control characters dropped,
// and its UTF-8 form percent-encoded, so a submitted name cannot add parameters or headers.
QString attachmentDisposition(const QString &fileName);

} // namespace vek::workflow
