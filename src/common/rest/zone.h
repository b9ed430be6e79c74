#pragma once

#include "common/rest/baseentity.h"

#include <QSet>
#include <QString>

namespace vek::rest {

// A network zone that rules refer to.
class Zone : public BaseEntity
{
public:
    Zone()
        : BaseEntity(ZONE)
    {
    }

    QVariantMap toJson() const override;
    bool fromMap(const QVariantMap &map) override;

    QString name;
    QString description;
    QSet<QString> networks; // repeated entries collapse
    quint64 rule_count = 0;
    qint64 last_modified = 0;
};

} // namespace vek::rest
