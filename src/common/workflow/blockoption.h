#pragma once

#include <QFlags>
#include <QString>
#include <QtGlobal>

namespace vek::workflow {

// The definition of one option that a block type accepts.
struct BlockOption
{
    enum ValueFlag : qint32 {
        Literal = 1, // the value may be given as it is
        Reference = 2, // the value may be "&" followed by a run variable's name
        Masked = 4, // the value is logged as "***"
    };

    enum Type {
        String = 1,
        Integer = 2,
        List = 4,
        Map = 8,
        Bool = 16,
        Any = 32,
        StringConvertible = 64,
    };
    Q_DECLARE_FLAGS(Types, Type)

    QString name;
    qint32 optional = 0; // 0: required
    qint32 valueFlags = Literal;
    Types types;
};

} // namespace vek::workflow

Q_DECLARE_OPERATORS_FOR_FLAGS(vek::workflow::BlockOption::Types)
