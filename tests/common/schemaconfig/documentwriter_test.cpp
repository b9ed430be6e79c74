#include "common/schemaconfig/documentwriter.h"
#include "loadingtestutil.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <limits>

namespace {

using vek::schemaconfig::DocumentWriter;
using vek::test::goldenDocument;
using vek::test::mapFromJson;

QByteArray qtText(const QVariantMap &document)
{
    return QJsonDocument(QJsonObject::fromVariantMap(document)).toJson(QJsonDocument::Compact);
}

QVariantMap withRules(QVariantMap document, const QVariantList &rules)
{
    QVariantMap config = document.value("config").toMap();
    QVariantMap member = config.value("policy.rule.rule").toMap();
    member.insert("items", rules);
    config.insert("policy.rule.rule", member);
    document.insert("config", config);
    return document;
}

TEST(DocumentWriter, WritesWhatQtWrites)
{
    DocumentWriter writer;
    const QVariantMap odd = withRules(goldenDocument("stored-v13.json"),
        { mapFromJson(R"({"id": 3, "active": true, "name": "Règle \"trois\" \\ \n", "nothing": null,
                          "nested": {"list": [1.5, -0.1, 1e300, [], {}], "empty": ""}})"),
            QVariantMap { { "id", std::numeric_limits<quint64>::max() }, { "big", qint64(1) << 62 },
                { "invalid", QVariant() }, { "when", QVariant::fromValue<quint64>(42) } },
            QVariantMap(), QStringLiteral("not an item"), QVariantMap { { "id", 3 }, { "name", "same id again" } } });
    for (const QVariantMap &document : { goldenDocument("stored-v13.json"), goldenDocument("upgraded-v13.json"),
             goldenDocument("default.json"), odd, QVariantMap() }) {
        EXPECT_EQ(writer.writeDocument(document), qtText(document));
    }
}

TEST(DocumentWriter, ChangedItemsAreWrittenAnew)
{
    DocumentWriter writer;
    QVariantMap document = goldenDocument("stored-v13.json");
    ASSERT_EQ(writer.writeDocument(document), qtText(document));

    // The same items, one of them changed: the copy no longer shares the kept item's data.
    QVariantList rules = document.value("config").toMap().value("policy.rule.rule").toMap().value("items").toList();
    QVariantMap rule = rules[0].toMap();
    rule.insert("name", "Changed");
    rules[0] = rule;
    document = withRules(document, rules);
    EXPECT_EQ(writer.writeDocument(document), qtText(document));

    // Another item under a kept id.
    rules[0] = QVariantMap { { "id", 3 }, { "name", "Replaced" } };
    document = withRules(document, rules);
    EXPECT_EQ(writer.writeDocument(document), qtText(document));
}

} // namespace
