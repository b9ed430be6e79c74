/*
 * Joins the catalogue of a file-type engine with what compression engines report, giving the
 * archive conversion list, the file groups and the password-retention fields. Each step picks its
 * engine records, asks the pass's `ParsedCatalogues` for the catalogue, and then publishes its
 * result or replaces a locked table. `ParsedCatalogues` searches the current pass, then the
 * previous one, and parses only when both miss. `keep()` belongs after the last step, because it
 * replaces the kept catalogues with those the pass asked for.
 */
#include "common/base/commonfunctions.h"
#include "core/engine/corestatusmanager.h"
#include "core/engine/filetypecatalogue.h"
#include "core/engine/tablelocks.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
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

// A field of a catalogue entry as text, converted the way a variant converts it.
QString entryText(const QJsonObject &entry, QLatin1String key)
{
    const QJsonValue value = entry.value(key);
    return value.isString() ? value.toString() : value.toVariant().toString();
}

bool isAsciiUpper(char16_t c)
{
    return c >= u'A' && c <= u'Z';
}

FileTypeCatalogue readCatalogue(const QString &text)
{
    // A QJsonObject iterates by key, which gives the groups their order. Invalid JSON or a
    // top-level array turns into an empty object here and so into an empty catalogue.
    const QJsonObject groups = QJsonDocument::fromJson(text.toUtf8()).object();
    FileTypeCatalogue catalogue;
    catalogue.reserve(groups.size());
    for (auto it = groups.constBegin(); it != groups.constEnd(); ++it) {
        const QJsonObject groupObject = it.value().toObject();
        CatalogueGroup group { it.key(), it.value().isObject(),
            groupObject.value(QLatin1String("description")).toVariant(), {},
            groupObject.value(QLatin1String("types")).toArray() };
        // One id per entry, even an empty one for an entry that is no object or has no id, so that
        // an index into `typeIds` also fits `entries`.
        group.typeIds.reserve(group.entries.size());
        for (const QJsonValue &typeValue : std::as_const(group.entries))
            group.typeIds.append(entryText(typeValue.toObject(), QLatin1String("id")));
        catalogue.append(std::move(group));
    }
    return catalogue;
}

} // namespace

QVariantHash conversionLookup(const QVariantMap &conversions)
{
    QVariantHash lookup;
    lookup.reserve(conversions.size());
    for (auto it = conversions.constBegin(); it != conversions.constEnd(); ++it)
        lookup.insert(it.key(), it.value());
    return lookup;
}

// QString::toLower walks the Unicode case tables, which cost as much per id as the rest of reading the
// catalogue; type ids are nearly always ASCII, where lowering is plain.
const QString &TypeIdLowering::operator()(const QString &id)
{
    // The result refers to the buffer or, when nothing needs lowering, to `id` itself, so the
    // argument must outlive it as well.
    const char16_t *in = QStringView(id).utf16();
    const qsizetype size = id.size();
    bool upper = false;
    for (qsizetype i = 0; i < size; ++i) {
        if (in[i] >= 0x80) {
            // One non-ASCII character anywhere hands the whole id to Qt, whose result may differ
            // in length from the input.
            m_buffer = id.toLower();
            return m_buffer;
        }
        upper = upper || isAsciiUpper(in[i]);
    }
    if (!upper)
        return id;
    m_buffer.resize(size); // allocates only when a caller kept the previous result
    char16_t *out = reinterpret_cast<char16_t *>(m_buffer.data());
    // ASCII capitals lie 0x20 below their small letters: 'Z' is 0x5A and becomes 0x7A, 'z'.
    for (qsizetype i = 0; i < size; ++i)
        out[i] = isAsciiUpper(in[i]) ? char16_t(in[i] + 0x20) : in[i];
    return m_buffer;
}

QString CatalogueGroup::typeDescription(qsizetype index) const
{
    return entryText(entries.at(index).toObject(), QLatin1String("description"));
}

QString CatalogueGroup::typeExtensions(qsizetype index) const
{
    return entryText(entries.at(index).toObject(), QLatin1String("extensions"));
}

QVariantMap conversionEntry(const CatalogueGroup &group, qsizetype index, const QString &lowerId, const QStringList &to)
{
    // With the description "Zip archive" and the extensions "ZIP" the name reads "Zip archive
    // (zip)"; without extensions the brackets are left out.
    const QString extensions = group.typeExtensions(index).toLower();
    QString displayName = group.typeDescription(index);
    if (!extensions.isEmpty())
        displayName += QStringLiteral(" (%1)").arg(extensions);
    return { { QStringLiteral("from"), lowerId }, { QStringLiteral("to"), to },
        { QStringLiteral("display_name"), displayName } };
}

ParsedCatalogues::ParsedCatalogues(KeptCatalogues &kept)
    : m_kept(kept)
    , m_previous(copyUnder(kept.lock, kept.catalogues))
{
}

// The returned reference stays good for the life of this object: `m_read` is a deque, whose
// `push_back` leaves references to earlier elements intact, so a step may hold one catalogue while
// another is read.
const FileTypeCatalogue &ParsedCatalogues::catalogue(const QString &text)
{
    // The steps read the same stored record, so the texts share their data and the size check and the
    // pointer check settle nearly every comparison; a text set anew is compared whole, still far cheaper
    // than parsing it.
    const auto sameText = [&text](const ParsedCatalogue &parsed) {
        return parsed.first.size() == text.size()
            && (parsed.first.constData() == text.constData() || parsed.first == text);
    };
    const auto read = std::find_if(m_read.cbegin(), m_read.cend(), sameText);
    if (read != m_read.cend())
        return read->second;
    const auto previous = std::find_if(m_previous.cbegin(), m_previous.cend(), sameText);
    // A hit from the previous pass is copied into `m_read` too, since `keep` passes on only what
    // is there; the copy shares its data.
    if (previous != m_previous.cend())
        m_read.push_back(*previous);
    else
        m_read.emplace_back(text, readCatalogue(text));
    return m_read.back().second;
}

void ParsedCatalogues::keep()
{
    replaceUnder(m_kept.lock, m_kept.catalogues, QList<ParsedCatalogue>(m_read.cbegin(), m_read.cend()));
}

// `std::sort` needs a strict weak order. Testing the left name first makes two "Other…" names
// compare false both ways, hence equivalent; testing the right one first would make each less than
// the other. "Other files" against "Video" gives false, the reverse gives true.
bool fileGroupLess(const QString &leftName, const QString &rightName)
{
    const QString other = QStringLiteral("Other");
    if (leftName.startsWith(other))
        return false;
    if (rightName.startsWith(other))
        return true;
    return leftName < rightName;
}

// Two forms are accepted. With `from` and `to` lists, each source type gets the whole target list:
// from [zip, rar] and to [7z] gives [7z] for zip and [7z] for rar. Otherwise the support map is
// returned as it is, already keyed by type. Missing support data gives an empty map.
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

void CoreStatusManager::updateCompressionConfig(ParsedCatalogues &parsed)
{
    // Withdrawn first, so a pass that lacks either engine leaves no stale conversions.
    publish(QStringLiteral("AV_COMPRESSION_CONFIG"), {});

    // There is no break in this loop, so among several engines of a type the last one with
    // features counts.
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
    // The catalogue ids are lowered before the lookup and the keys are not, so only keys in lower
    // case can match.
    const QVariantHash conversions = conversionLookup(compressionConversionMap(jsonToVariantMap(conversionFeatures)));
    const FileTypeCatalogue &catalogue = parsed.catalogue(catalogueFeatures);
    if (conversions.isEmpty() || catalogue.isEmpty())
        return;

    // Group A lends only its title and id; the conversions are gathered from every group of the
    // catalogue, and the result is published even if none matched.
    QVariantMap group;
    for (const CatalogueGroup &fileGroup : catalogue) {
        if (fileGroup.key == ArchiveGroup && fileGroup.isObject) {
            group.insert(QStringLiteral("group"), fileGroup.description.toString());
            group.insert(QStringLiteral("id"), ArchiveGroup);
        }
    }
    QVariantList entries;
    TypeIdLowering lower;
    for (const CatalogueGroup &fileGroup : catalogue) {
        for (qsizetype i = 0; i < fileGroup.typeIds.size(); ++i) {
            // `lowerId` may refer to the reused buffer, so it must be used before the next call;
            // `conversionEntry` stores its own copy.
            const QString &lowerId = lower(fileGroup.typeIds.at(i));
            const auto target = conversions.constFind(lowerId);
            if (target != conversions.constEnd())
                entries.append(conversionEntry(fileGroup, i, lowerId, target->toStringList()));
        }
    }
    group.insert(QStringLiteral("conversions"), entries);
    publish(QStringLiteral("AV_COMPRESSION_CONFIG"), { group });
}

void CoreStatusManager::updateFileGroups(ParsedCatalogues &parsed)
{
    // Unlike the compression step, the first file-type engine in key order decides here.
    QString features;
    for (const CoreEngineStatus &status : statusRecords()) {
        if (status.engine_type == FileTypeEngine && !status.engine_features.isEmpty()) {
            features = status.engine_features;
            break;
        }
    }
    QVariantList groups;
    for (const CatalogueGroup &fileGroup : parsed.catalogue(features)) {
        QStringList typeIds;
        typeIds.reserve(fileGroup.typeIds.size() + 1);
        typeIds.append(QStringLiteral("ALL"));
        typeIds.append(fileGroup.typeIds);
        groups.append(QVariantMap { { QStringLiteral("name"), fileGroup.description },
            { QStringLiteral("id"), fileGroup.key }, { QStringLiteral("FG_TYPE_IDS"), typeIds } });
    }
    std::sort(groups.begin(), groups.end(), [](const QVariant &left, const QVariant &right) {
        return fileGroupLess(text(left.toMap(), "name"), text(right.toMap(), "name"));
    });
    publish(QStringLiteral("FG_CONFIG"), groups);
}

void CoreStatusManager::updateEncryptionSupportFields(ParsedCatalogues &parsed)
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
    // A type id can appear in more than one group, so each id holds a list, and each field
    // remembers whether its group was the archive group.
    QHash<QString, QList<QPair<bool, QVariantMap>>> fieldsById;
    const FileTypeCatalogue noCatalogue;
    TypeIdLowering lower;
    // With nothing supported the catalogue is not even requested. Both branches are const lvalues
    // of one type, so the loop walks the original without copying.
    for (const CatalogueGroup &group : wanted.isEmpty() ? noCatalogue : parsed.catalogue(features)) {
        const bool archive = group.key.toUpper() == ArchiveGroup;
        for (qsizetype i = 0; i < group.typeIds.size(); ++i) {
            const QString &lowerId = lower(group.typeIds.at(i));
            if (!wanted.contains(lowerId))
                continue;
            // A type ZIP gets the id `support_zip`. The two-argument `arg` fills both places at
            // once, so a "%2" inside a description stays as it is.
            const QVariantMap field { { QStringLiteral("type"), QStringLiteral("bool") },
                { QStringLiteral("display_name"),
                    QStringLiteral("%1 (%2)").arg(group.typeDescription(i), group.typeExtensions(i)) },
                { QStringLiteral("id"), QStringLiteral("support_%1").arg(lowerId) } };
            fieldsById[lowerId].append({ archive, field });
        }
    }
    QVariantList archiveFields;
    QVariantList documentFields;
    // The fields follow the engine's order of types, not the catalogue's; a type the engine lists
    // twice appears twice.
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
    // The names cross over: the document fields go to the archive page's table and the archive
    // fields to the compression page's.
    replaceUnder(
        m_archiveFieldsLock, m_archivePageFields, withHeader(QStringLiteral("document_group"), documentFields));
    replaceUnder(
        m_compressionFieldsLock, m_compressionPageFields, withHeader(QStringLiteral("archive_group"), archiveFields));
}

} // namespace vek::core
