#include "common/base/commonfunctions.h"
#include "core/engine/corestatusmanager.h"
#include "core/engine/filetypecatalogue.h"
#include "core/engine/tablelocks.h"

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

void CoreStatusManager::updateCompressionConfig()
{
    // Withdrawn first, so a pass that lacks either engine leaves no stale conversions.
    publish(QStringLiteral("AV_COMPRESSION_CONFIG"), {});

    QVariantMap conversions;
    QVariantMap catalogue;
    for (const CoreEngineStatus &status : statusRecords()) {
        if (status.engine_features.isEmpty())
            continue;
        if (status.engine_type == CompressionEngine)
            conversions = compressionConversionMap(jsonToVariantMap(status.engine_features));
        else if (status.engine_type == FileTypeEngine)
            catalogue = jsonToVariantMap(status.engine_features);
    }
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

void CoreStatusManager::updateFileGroups()
{
    // Unlike the compression step, the first file-type engine in key order decides here.
    QString features;
    for (const CoreEngineStatus &status : statusRecords()) {
        if (status.engine_type == FileTypeEngine && !status.engine_features.isEmpty()) {
            features = status.engine_features;
            break;
        }
    }
    const QVariantMap catalogue = jsonToVariantMap(features);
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

void CoreStatusManager::updateEncryptionSupportFields()
{
    QStringList supported;
    QString features;
    for (const CoreEngineStatus &status : statusRecords()) {
        if (status.engine_type == CompressionEngine && !status.encrypted_supported_types.isEmpty()) {
            supported.clear();
            for (const QVariant &type : status.encrypted_supported_types)
                supported.append(type.toString());
        } else if (status.engine_type == FileTypeEngine && !status.engine_features.isEmpty()) {
            features = status.engine_features;
        }
    }
    const QVariantMap catalogue = jsonToVariantMap(features);
    QVariantList archiveFields;
    QVariantList documentFields;
    for (const QString &wanted : supported) {
        for (auto group = catalogue.constBegin(); group != catalogue.constEnd(); ++group) {
            const bool archive = group.key().toUpper() == ArchiveGroup;
            for (const QVariant &typeValue : group.value().toMap().value(QStringLiteral("types")).toList()) {
                const QVariantMap type = typeValue.toMap();
                const QString id = text(type, "id").toLower();
                if (id != wanted.toLower())
                    continue;
                const QVariantMap field { { QStringLiteral("type"), QStringLiteral("bool") },
                    { QStringLiteral("display_name"),
                        QStringLiteral("%1 (%2)").arg(text(type, "description"), text(type, "extensions")) },
                    { QStringLiteral("id"), QStringLiteral("support_%1").arg(id) } };
                (archive ? archiveFields : documentFields).append(field);
            }
        }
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
