#include "core/schema/coreschemaconfigupgrader4to5.h"

#include "core/schema/coreschemaconfigupgraderdocument.h"

#include <QStringList>

namespace vek::core {

using namespace upgraderdocument;

QVariantMap CoreSchemaConfigUpgrader4to5::upgrade(QVariantMap &&document)
{
    const QString networksKey = QStringLiteral("networks");
    rewriteItems(document, ZoneSection, [&networksKey](QVariantMap &zone) {
        // A single text stands for a list of that one text.
        const QStringList networks = zone.value(networksKey).toStringList();
        if (networks.size() == 1 && networks.first() == QLatin1String("0.0.0.0/0"))
            zone.insert(networksKey, QVariantList { QStringLiteral("*") });
    });
    return std::move(document);
}

} // namespace vek::core
