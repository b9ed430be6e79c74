/*
 * Supplies the set of known access levels and turns stored rights text into a Rights map.
 */
#include "common/rest/rights.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace vek::rest {

const QSet<QString> &restRightsVocabulary()
{
    static const QSet<QString> levels { QStringLiteral("read"), QStringLiteral("write"), QStringLiteral("selfonly"),
        QStringLiteral("anyone") };
    return levels;
}

Rights rightsFromJson(const QString &text)
{
    const QVariantMap members = QJsonDocument::fromJson(text.toUtf8()).object().toVariantMap();
    Rights rights;
    // Levels are not compared with the vocabulary here; a bare text "read" becomes a list of one
    // level.
    for (auto it = members.cbegin(); it != members.cend(); ++it)
        rights.insert(it.key(), it.value().toStringList());
    return rights;
}

} // namespace vek::rest
