/*
 * Gives tests readable failure output for variant maps and builds maps and lists from JSON
 * literals.
 */
#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <ostream>

// Sits in the global namespace because GoogleTest finds it through the argument's type, which is
// Qt's.
inline void PrintTo(const QVariantMap &map, std::ostream *os)
{
    *os << QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact).toStdString();
}

namespace vek::test {

// JSON text as the variant map the engine holds after parsing (numbers are doubles).
inline QVariantMap workflowMap(const char *json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(json), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << json;
    return document.object().toVariantMap();
}

// Malformed text fails the test without stopping it, and the caller then gets an empty list.
inline QVariantList workflowList(const char *json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(json), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << json;
    return document.array().toVariantList();
}

} // namespace vek::test
