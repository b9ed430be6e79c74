#pragma once

#include "common/rest/baseentity.h"

#include <QString>
#include <QVariantList>

namespace vek::rest {

// A workflow of the policy, as rules refer to it.
class Workflow : public BaseEntity
{
public:
    Workflow()
        : BaseEntity(WORKFLOW)
    {
    }

    QVariantMap toJson() const override;
    bool fromMap(const QVariantMap &map) override;

    QString name;
    QString description;
    QVariantMap workflow; // the workflow definition
    QVariantList workflow_ui; // the option form; never read here
    QVariantMap option_values;
    quint64 rule_count = 0;
    qint64 last_modified = 0;
};

} // namespace vek::rest
