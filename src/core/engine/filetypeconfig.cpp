#include "common/base/commonfunctions.h"
#include "core/engine/corestatusmanager.h"
#include "core/engine/filetypecatalogue.h"
#include "core/engine/tablelocks.h"

#include <QHash>
#include <QPair>
#include <QSet>

#include <algorithm>

namespace vek::core {

namespace {

const QString ArchiveGroup = QStringLiteral("A");

QString text(const QVariantMap &map, const char *key)
{
    return map.value(QLatin1String(key)).toString();
}

} // namespace

QVariantMap conversionEntry(const QVariantMap &type, const QString &lowerId, const QStringList &to)
{
    const QString extensions = text(type, "extensions").toLower();
    QString displayName = text(type, "description");
    if (!extensions.isEmpty())
        displayName += QStringLiteral(" (%1)").arg(extensions);
    return { { QStringLiteral("from"), lowerId }, { QStringLiteral("to"), to },
        { QStringLiteral("display_name"), displayName } };
}

QVariantMap ParsedFeatures::map(const QString &text)
{
    for (const auto &[parsedText, map] : m_parsed) {
        // The steps read the same stored record, so the texts share their data and the size check and the
        // pointer check settle nearly every comparison.
        if (parsedText.size() == text.size() && (parsedText.constData() == text.constData() || parsedText == text))
            return map;
    }
    m_parsed.emplace_back(text, jsonToVariantMap(text));
    return m_parsed.back().second;
}

bool fileGroupLess(const QString &leftName, const QString &rightName)
{
    const QString other = QStringLiteral("Other");
    if (leftName.startsWith(other))
        return false;
    if (rightName.startsWith(other))
        return true;
    return leftName < rightName;
}

QVariantMap CoreStatusManager::compressionConversionMap(const QVariantMap &features)
{
    const QVariant support = features.value(QStringLiteral("compression_support"));
    if (!support.canConvert<QVariantMap>())
        return {};
    const QVariantMap supportMap = support.toMap();
    const QVariant from = supportMap.value(QStringLiteral("from"));
    const QVariant to = supportMap.value(QStringLiteral("to"));
    if (!from.canConvert<QStringList>() || !to.canConvert<QStringList>())
        return supportMap;
    QVariantMap conversions;
    for (const QString &type : from.toStringList())
        conversions.insert(type, to.toStringList());
    return conversions;
}

void CoreStatusManager::updateCompressionConfig(ParsedFeatures &parsed)
{
    // Withdrawn first, so a pass that lacks either engine leaves no stale conversions.
    publish(QStringLiteral("AV_COMPRESSION_CONFIG"), {});

    QString conversionFeatures;
    QString catalogueFeatures;
    for (const CoreEngineStatus &status : statusRecords()) {
        if (status.engine_features.isEmpty())
            continue;
        if (status.engine_type == CompressionEngine)
            conversionFeatures = status.engine_features;
        else if (status.engine_type == FileTypeEngine)
            catalogueFeatures = status.engine_features;
    }
    if (conversionFeatures.isEmpty() || catalogueFeatures.isEmpty())
        return;
    const QVariantMap conversions = compressionConversionMap(parsed.map(conversionFeatures));
    const QVariantMap catalogue = parsed.map(catalogueFeatures);
    if (conversions.isEmpty() || catalogue.isEmpty())
        return;

    QVariantMap group;
    const QVariant archive = catalogue.value(ArchiveGroup);
    if (archive.canConvert<QVariantMap>()) {
        group.insert(QStringLiteral("group"), text(archive.toMap(), "description"));
        group.insert(QStringLiteral("id"), ArchiveGroup);
    }
    QVariantList entries;
    for (const QVariant &fileGroup : catalogue) {
        for (const QVariant &typeValue : fileGroup.toMap().value(QStringLiteral("types")).toList()) {
            const QVariantMap type = typeValue.toMap();
            const QString id = text(type, "id").toLower();
            const auto target = conversions.constFind(id);
            if (target == conversions.constEnd())
                continue;
            entries.append(conversionEntry(type, id, target->toStringList()));
        }
    }
    group.insert(QStringLiteral("conversions"), entries);
    publish(QStringLiteral("AV_COMPRESSION_CONFIG"), { group });
}

void CoreStatusManager::updateFileGroups(ParsedFeatures &parsed)
{
    // Unlike the compression step, the first file-type engine in key order decides here.
    QString features;
    for (const CoreEngineStatus &status : statusRecords()) {
        if (status.engine_type == FileTypeEngine && !status.engine_features.isEmpty()) {
            features = status.engine_features;
            break;
        }
    }
    const QVariantMap catalogue = parsed.map(features);
    QVariantList groups;
    for (auto it = catalogue.constBegin(); it != catalogue.constEnd(); ++it) {
        const QVariantMap fileGroup = it.value().toMap();
        QStringList typeIds { QStringLiteral("ALL") };
        for (const QVariant &type : fileGroup.value(QStringLiteral("types")).toList())
            typeIds.append(text(type.toMap(), "id"));
        groups.append(QVariantMap { { QStringLiteral("name"), fileGroup.value(QStringLiteral("description")) },
            { QStringLiteral("id"), it.key() }, { QStringLiteral("FG_TYPE_IDS"), typeIds } });
    }
    std::sort(groups.begin(), groups.end(), [](const QVariant &left, const QVariant &right) {
        return fileGroupLess(text(left.toMap(), "name"), text(right.toMap(), "name"));
    });
    publish(QStringLiteral("FG_CONFIG"), groups);
}

void CoreStatusManager::updateEncryptionSupportFields(ParsedFeatures &parsed)
{
    QStringList supported;
    QString features;
    for (const CoreEngineStatus &status : statusRecords()) {
        if (status.engine_type == CompressionEngine && !status.encrypted_supported_types.isEmpty()) {
            supported.clear();
            for (const QVariant &type : status.encrypted_supported_types)
                supported.append(type.toString().toLower());
        } else if (status.engine_type == FileTypeEngine && !status.engine_features.isEmpty()) {
            features = status.engine_features;
        }
    }
    // One walk of the catalogue collects, in catalogue order, the fields of every supported type.
    const QSet<QString> wanted(supported.cbegin(), supported.cend());
    QHash<QString, QList<QPair<bool, QVariantMap>>> fieldsById;
    const QVariantMap catalogue = wanted.isEmpty() ? QVariantMap() : parsed.map(features);
    for (auto group = catalogue.constBegin(); group != catalogue.constEnd(); ++group) {
        const bool archive = group.key().toUpper() == ArchiveGroup;
        for (const QVariant &typeValue : group.value().toMap().value(QStringLiteral("types")).toList()) {
            const QVariantMap type = typeValue.toMap();
            const QString id = text(type, "id").toLower();
            if (!wanted.contains(id))
                continue;
            const QVariantMap field { { QStringLiteral("type"), QStringLiteral("bool") },
                { QStringLiteral("display_name"),
                    QStringLiteral("%1 (%2)").arg(text(type, "description"), text(type, "extensions")) },
                { QStringLiteral("id"), QStringLiteral("support_%1").arg(id) } };
            fieldsById[id].append({ archive, field });
        }
    }
    QVariantList archiveFields;
    QVariantList documentFields;
    for (const QString &id : supported) {
        for (const auto &[archive, field] : fieldsById.value(id))
            (archive ? archiveFields : documentFields).append(field);
    }
    const auto withHeader = [](const QString &header, const QVariantList &fields) {
        if (fields.isEmpty())
            return QVariantList { UnavailableArchiveText() };
        QVariantList list { QVariantMap {
            { QStringLiteral("type"), QStringLiteral("statictext") }, { QStringLiteral("id"), header } } };
        return list + fields;
    };
    replaceUnder(
        m_archiveFieldsLock, m_archivePageFields, withHeader(QStringLiteral("document_group"), documentFields));
    replaceUnder(
        m_compressionFieldsLock, m_compressionPageFields, withHeader(QStringLiteral("archive_group"), archiveFields));
}

} // namespace vek::core
