#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <optional>

// The terms the settings validators share: their common answers and the Qt conversions they rely on.
namespace vek::rest::terms {

inline QString missingKey(const QString &key)
{
    return QStringLiteral("Missing key: %1").arg(key);
}
inline QString invalidValue(const QString &key)
{
    return QStringLiteral("Invalid value: %1").arg(key);
}
inline QString negativeValue(const QString &key)
{
    return QStringLiteral("Value cannot be negative: %1").arg(key);
}

// A test of the value's type, never of its content; an absent key converts to nothing.
template <typename T> bool isConvertible(const QVariantMap &map, const QString &key)
{
    return map.value(key).canConvert<T>();
}

// The number when QVariant::toInt reports success.
inline std::optional<int> toInt(const QVariant &value)
{
    bool ok = false;
    const int number = value.toInt(&ok);
    return ok ? std::optional<int>(number) : std::nullopt;
}

inline std::optional<qlonglong> toLongLong(const QVariant &value)
{
    bool ok = false;
    const qlonglong number = value.toLongLong(&ok);
    return ok ? std::optional<qlonglong>(number) : std::nullopt;
}

// "Missing key" when the key is absent, "Invalid value" when `isValid` refuses its value, else empty.
inline QString checkRequired(
    const QVariantMap &map, const QString &key, const std::function<bool(const QVariant &)> &isValid)
{
    const auto it = map.constFind(key);
    if (it == map.constEnd())
        return missingKey(key);
    return isValid(*it) ? QString() : invalidValue(key);
}

inline bool isInt(const QVariant &value)
{
    return toInt(value).has_value();
}

inline bool isExactBool(const QVariant &value)
{
    return value.typeId() == QMetaType::Bool;
}

} // namespace vek::rest::terms
