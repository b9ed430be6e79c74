#pragma once

#include "common/rest/configdb.h"

#include <QString>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <initializer_list>

namespace vek::test {

// One named case of a settings validator: the submitted object and the exact answer.
struct ValidatorRow
{
    const char *name;
    QVariantMap value;
    QString answer;
};

inline void checkRows(rest::ConfigDb::Validator &validator, std::initializer_list<ValidatorRow> rows)
{
    for (const ValidatorRow &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(validator.validate(row.value).toStdString(), row.answer.toStdString());
    }
}

// `base` with the key set to the value, or without the key when the value is invalid.
inline QVariantMap withValue(QVariantMap base, const QString &key, const QVariant &value)
{
    if (value.isValid())
        base.insert(key, value);
    else
        base.remove(key);
    return base;
}

} // namespace vek::test
