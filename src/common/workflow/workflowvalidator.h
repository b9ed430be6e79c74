#pragma once

#include "common/workflow/blockregistry.h"

#include <QSet>
#include <QString>
#include <QStringList>

namespace vek::workflow {

class WorkflowConfiguration;

// Checks a parsed workflow before it is accepted and collects every problem as a message
// ("<name>: <text>"). Without a registry the block-type checks are skipped. REST triggers are
// remembered across validations, so one validator finds a trigger that two definitions share.
class WorkflowValidator
{
public:
    explicit WorkflowValidator(const BlockRegistry *blockRegistry);
    virtual ~WorkflowValidator();

    // The messages of this validation; valid until the next call. The configuration must outlive the call.
    const QStringList &validate(const WorkflowConfiguration *configuration);

private:
    Q_DISABLE_COPY(WorkflowValidator)

    void addError(const QString &message);
    void checkBlocksAvailable();
    void checkBlockOptions();
    void checkTransitions();
    void checkStart();
    void checkReachability();
    void checkRestTrigger();
    void checkSessionValidation();

    const BlockRegistry *m_blockRegistry;
    QStringList m_errors;
    const WorkflowConfiguration *m_configuration = nullptr;
    QSet<QString> m_seenRestTriggers;
};

} // namespace vek::workflow
