/*
 * Reads and writes the item lists inside a policy document, nested as "config", section key,
 * "items", and parses the JSON texts that travel to and from the engine.
 */
#include "core/agent/scanpref/scanprefdocument.h"

#include "common/base/commonfunctions.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace vek::core::scanpref {

namespace {
const QString Config = QStringLiteral("config");
const QString Items = QStringLiteral("items");
} // namespace

QVariantList sectionItems(const QVariantMap &document, const QString &sectionKey)
{
    // A missing level turns into an empty map, so an incomplete document yields an empty list.
    return document.value(Config).toMap().value(sectionKey).toMap().value(Items).toList();
}

void setSectionItems(QVariantMap &document, const QString &sectionKey, const QVariantList &items)
{
    // Each toMap() returns a copy, so the changes are put back level by level from the inside out;
    // other sections and fields survive.
    QVariantMap config = document.value(Config).toMap();
    QVariantMap section = config.value(sectionKey).toMap();
    section.insert(Items, items);
    config.insert(sectionKey, section);
    document.insert(Config, config);
}

QHash<QString, QVariantMap> optionsById(const QVariantList &items)
{
    QHash<QString, QVariantMap> options;
    for (const QVariant &item : items) {
        const QVariantMap map = item.toMap();
        const QString id = map.value(QStringLiteral("id")).toString();
        if (!options.contains(id))
            options.insert(id, map.value(OptionValues).toMap());
    }
    return options;
}

QVariantMap objectOf(const QVariant &text)
{
    // An object already parsed into a map is not text and gives an empty map too.
    if (text.typeId() != QMetaType::QString)
        return QVariantMap();
    return jsonToVariantMap(text.toString());
}

bool isObjectText(const QString &text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    return error.error == QJsonParseError::NoError && document.isObject();
}

} // namespace vek::core::scanpref
