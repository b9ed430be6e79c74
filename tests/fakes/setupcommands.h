#pragma once

#include "fakes/fakedbpg.h"

#include <QString>
#include <QVariant>

#include <initializer_list>

// Answers and argument checks shared by the fake "setup" tables.
namespace vek::test::setupcommands {

// Whether the positions hold unsigned 16-bit ids and unsigned 8-bit flags.
inline bool typed(const FakeDbpg::Call &call, std::initializer_list<int> ids, std::initializer_list<int> flags)
{
    for (int i : ids) {
        if (call.arguments.value(i).typeId() != QMetaType::UShort)
            return false;
    }
    for (int i : flags) {
        if (call.arguments.value(i).typeId() != QMetaType::UChar)
            return false;
    }
    return true;
}

inline FakeDbpg::Reply typeFailure()
{
    return FakeDbpg::Reply::failure(-1, QStringLiteral("argument type"));
}

inline FakeDbpg::Reply duplicate()
{
    return FakeDbpg::Reply::failure(-307, QStringLiteral("duplicate key value violates unique constraint"));
}

// One row of one column.
inline FakeDbpg::Reply single(const QVariant &value)
{
    return FakeDbpg::Reply::rows({ QVariant(QVariantList { value }) });
}

} // namespace vek::test::setupcommands
