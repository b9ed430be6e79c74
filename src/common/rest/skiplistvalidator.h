#pragma once

#include "common/rest/configdb.h"

#include <QList>
#include <QMetaType>
#include <QStringList>

namespace vek::rest {

// "/admin/config/skip": the skip, black and white lists of file hashes; a hash may stand in one list only.
class SkiplistValidator : public ConfigDb::Validator
{
public:
    // The store is kept for the registration's sake; the rules do not read it.
    explicit SkiplistValidator(ConfigDb *store);

    QString validate(const QVariantMap &value) override;

    // Checks one section: its hashes (added to `seen`) and the fields of each entry, which must convert to
    // the types at the same positions.
    static QString validateList(const QVariantMap &value, const QString &key, const QStringList &fields,
        const QList<QMetaType> &types, QStringList *seen);

private:
    ConfigDb *m_store;
};

} // namespace vek::rest
