#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QVariant>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <ostream>

#include "qstringprinter.h"

namespace vek::test {

// Any JSON text as the variant the engine sees after parsing (numbers are doubles).
inline QVariant fromJson(const char *json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray("[") + json + "]", &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << json;
    return document.array().at(0).toVariant();
}

inline QVariantMap mapFromJson(const char *json)
{
    return fromJson(json).toMap();
}

inline QVariantList listFromJson(const char *json)
{
    return fromJson(json).toList();
}

} // namespace vek::test
