/*
 * Builds selector choices from item lists kept in the settings store. The two subclasses only
 * supply a settings path; the base looks up the list's name for that path once, at construction,
 * and generate() then fetches the configuration and walks that list.
 */
#include "core/schema/coreexternalitemgenerators.h"

#include "common/rest/configdb.h"

namespace vek::core {

CoreExternalItemGenerator::CoreExternalItemGenerator(
    ExternalConfigHandler *handler, rest::ConfigDb *store, const QString &path)
    : m_handler(handler)
    , m_store(store)
    , m_path(path)
    , m_listKey(rest::ConfigDb::externalItemPaths().value(path).toString())
{
}

CoreExternalItemGenerator::~CoreExternalItemGenerator() = default;

// A missing list converts to an empty one, so the result still holds both keys, each with no
// entries.
QVariantMap CoreExternalItemGenerator::generate()
{
    QVariantList values;
    QVariantList labels;
    const QVariantList items = m_store->getConfiguration(m_path).value(m_listKey).toList();
    for (const QVariant &element : items) {
        // An item without a hash or a name is still offered, with an empty text in its place.
        const QVariantMap item = element.toMap();
        // Both appends run for every item, which keeps values and labels aligned by index.
        values.append(item.value(QStringLiteral("cmd_hash")).toString());
        labels.append(item.value(QStringLiteral("name")).toString());
    }
    return { { QStringLiteral("values"), values }, { QStringLiteral("labels"), labels } };
}

CoreExternalScannerGenerator::CoreExternalScannerGenerator(ExternalConfigHandler *handler, rest::ConfigDb *store)
    : CoreExternalItemGenerator(handler, store, QStringLiteral("/admin/config/external/scanners"))
{
}

CoreExternalActionGenerator::CoreExternalActionGenerator(ExternalConfigHandler *handler, rest::ConfigDb *store)
    : CoreExternalItemGenerator(handler, store, QStringLiteral("/admin/config/external/actions"))
{
}

} // namespace vek::core
