#pragma once

#include "common/rest/baseentity.h"
#include "common/rest/workflow.h"
#include "common/rest/zone.h"

#include <QString>
#include <QStringList>
#include <QVariantList>

namespace vek::rest {

// A policy rule with the zone and workflow it refers to (filled in by the rule feature). Some values are
// read from dotted keys of the policy item and shown at the top level of the JSON form.
class Rule : public BaseEntity
{
public:
    Rule()
        : BaseEntity(RULE)
    {
    }

    QVariantMap toJson() const override;
    bool fromMap(const QVariantMap &map) override;

    QString name;
    QString description;
    QVariantMap option_values;
    QVariantMap pref_hashes;
    QStringList user_agents;
    bool allow_local_files = false;
    QStringList local_paths;
    bool local_files_white_list = false;
    QStringList scan_allowed; // role ids as text
    QVariantList result_allowed; // maps naming a role under "role"
    QString cert;
    quint64 cert_validity = 0;
    bool allow_cert = false;
    bool include_webhook_signature = false;
    quint64 webhook_certificate_id = 0;
    Zone zone;
    Workflow workflow;
    qint64 last_modified = 0;
};

} // namespace vek::rest
