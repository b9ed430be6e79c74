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
    return document.value(Config).toMap().value(sectionKey).toMap().value(Items).toList();
}

void setSectionItems(QVariantMap &document, const QString &sectionKey, const QVariantList &items)
{
    QVariantMap config = document.value(Config).toMap();
    QVariantMap section = config.value(sectionKey).toMap();
    section.insert(Items, items);
    config.insert(sectionKey, section);
    document.insert(Config, config);
}

QVariantMap objectOf(const QVariant &text)
{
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
