/*
 * Helpers that read stored JSON documents as variant maps, render such maps back to compact text,
 * and supply a two-step upgrade chain to run over them. A test can take a document from the data
 * directory, edit it as a map and hand it on as text. The chain's steps have to join without a
 * gap: the first ends at 12.5, where the second starts.
 */
#pragma once

#include "common/schemaconfig/schemaconfigupgrader.h"
#include "schematestutil.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <ostream>

// Maps as JSON in assertion failures.
inline void PrintTo(const QVariantMap &map, std::ostream *os)
{
    *os << QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact).toStdString();
}

namespace vek::test {

// A document of tests/data/schemaconfig.
inline QVariantMap goldenDocument(const QString &name)
{
    QFile file(QStringLiteral(VEK_SCHEMACONFIG_TEST_DATA "/") + name);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    // A file that cannot be opened or parsed is reported here without stopping the caller, which
    // then receives an empty map.
    EXPECT_EQ(error.error, QJsonParseError::NoError) << name.toStdString();
    return document.object().toVariantMap();
}

inline QString compactJson(const QVariantMap &document)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(document)).toJson(QJsonDocument::Compact));
}

// The step of the test documents from version 12 to 12.5: items named their display text "title",
// and the settings page had the key "policy.settings.main".
class RenameTitles : public schemaconfig::SchemaConfigUpgrader::Upgrader
{
public:
    double fromVersion() const override { return 12; }
    double toVersion() const override { return 12.5; }
    QVariantMap upgrade(QVariantMap &&document) override
    {
        QVariantMap config = document.value("config").toMap();
        if (config.contains("policy.settings.main"))
            config.insert("policy.settings.general", config.take("policy.settings.main"));
        for (auto entry = config.begin(); entry != config.end(); ++entry) {
            QVariantMap member = entry->toMap();
            // Members without items, such as the settings page, pass through unchanged.
            if (!member.contains("items"))
                continue;
            QVariantList items = member.value("items").toList();
            for (QVariant &item : items) {
                QVariantMap map = item.toMap();
                if (map.contains("title"))
                    map.insert("name", map.take("title"));
                // toMap() gave a copy, so the renamed map has to be written back through the
                // reference; the item would otherwise keep "title".
                item = map;
            }
            member.insert("items", items);
            *entry = member;
        }
        document.insert("config", config);
        return std::move(document);
    }
};

// 12 -> 12.5 -> 13.
inline schemaconfig::SchemaConfigUpgrader *testChain()
{
    return new schemaconfig::SchemaConfigUpgrader(
        { new RenameTitles, new schemaconfig::SchemaConfigUpgrader::EmptyUpgrader(12.5, 13) });
}

} // namespace vek::test
