#pragma once

#include "common/schemaconfig/schemaconfigupgrader.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QVariantMap>

#include <gtest/gtest.h>

namespace vek::test {

// A document of tests/data/core/schema.
inline QVariantMap upgradeDocument(const QString &name)
{
    QFile file(QStringLiteral(VEK_CORE_SCHEMA_TEST_DATA "/") + name);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << name.toStdString();
    return document.object().toVariantMap();
}

// A map written as JSON.
inline QVariantMap jsonMap(const char *json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(json), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << json;
    return document.object().toVariantMap();
}

// The stored form: what a comparison of stored documents sees (JSON blurs number types).
inline std::string storedForm(const QVariantMap &document)
{
    return QJsonDocument(QJsonObject::fromVariantMap(document)).toJson(QJsonDocument::Indented).toStdString();
}

} // namespace vek::test
