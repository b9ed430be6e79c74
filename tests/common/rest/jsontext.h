/*
 * Converts between JSON text and variant maps, so tests can compare whole objects as text.
 */
#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QVariantMap>

namespace vek::test {

// Anything but a JSON object gives an empty map, without an error.
inline QVariantMap json(const char *text)
{
    return QJsonDocument::fromJson(text).object().toVariantMap();
}

// Compact, with the keys sorted.
inline QString compact(const QVariantMap &map)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact));
}

} // namespace vek::test
