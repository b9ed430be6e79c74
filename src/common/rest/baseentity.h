#pragma once

#include "common/rest/entitytype.h"

#include <QVariantMap>

namespace vek::rest {

// A configuration entity as a plain value: filled from a map (a policy item or a database row) and
// given back in its JSON form.
class BaseEntity
{
public:
    explicit BaseEntity(EntityType type)
        : type(type)
    {
    }
    virtual ~BaseEntity() = default;
    BaseEntity(const BaseEntity &) = default;
    BaseEntity(BaseEntity &&) = default;
    BaseEntity &operator=(const BaseEntity &) = default;
    BaseEntity &operator=(BaseEntity &&) = default;

    // The base's form is empty.
    virtual QVariantMap toJson() const;
    // Never fails: values of another kind read as empty or zero. The base reads "id".
    virtual bool fromMap(const QVariantMap &map);

    EntityType type;
    quint64 id = 0;
    qint32 source = 1;
};

} // namespace vek::rest
