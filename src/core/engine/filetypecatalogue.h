#pragma once

#include <QJsonArray>
#include <QList>
#include <QReadWriteLock>
#include <QStringList>
#include <QVariant>
#include <QVariantHash>
#include <QVariantMap>

#include <deque>
#include <utility>

namespace vek::core {

// Engine types whose data the derived tables read.
inline constexpr quint32 FileTypeEngine = 2;
inline constexpr quint32 ContentDisarmEngine = 4;
inline constexpr quint32 VulnerabilityEngine = 5;
inline constexpr quint32 DlpEngine = 7;
inline constexpr quint32 CompressionEngine = 11;

// The file-type catalogue that a file-type engine publishes in its features, read once: its groups in key
// order, each with its types in the order given. Only the ids are read up front; the few types a step shows
// read their description and extensions from the parsed entries, which saves two strings per type.
struct CatalogueGroup
{
    QString key;
    bool isObject = false;
    QVariant description;
    QStringList typeIds;
    QJsonArray entries; // typeIds[i] was read from entries[i]

    QString typeDescription(qsizetype index) const;
    QString typeExtensions(qsizetype index) const;
};

using FileTypeCatalogue = QList<CatalogueGroup>;

// Conversions are looked up once for every type of the catalogue, hence a hash rather than the sorted map.
QVariantHash conversionLookup(const QVariantMap &conversions);

// Type ids lowered as QString::toLower does, into one reused buffer: the steps look up every id of the
// catalogue and only the few they show need a string of their own. The result stays valid until the next call.
class TypeIdLowering
{
public:
    const QString &operator()(const QString &id);

private:
    QString m_buffer;
};

// One convertible type of the catalogue: {"from", "to", "display_name"}.
QVariantMap conversionEntry(
    const CatalogueGroup &group, qsizetype index, const QString &lowerId, const QStringList &to);

using ParsedCatalogue = std::pair<QString, FileTypeCatalogue>; // the text and what was read from it

// The catalogues the latest pass read, kept for the next one: a catalogue runs to a megabyte of JSON and
// seldom changes, while parsing and freeing it was most of a pass (bench/enginestatus measures the pass
// against one parse). Replaced whole under its lock, like the status manager's other tables.
struct KeptCatalogues
{
    QReadWriteLock lock;
    QList<ParsedCatalogue> catalogues;
};

// The catalogues of one regeneration pass: five of its six steps walk the catalogue, which is read once
// per pass, and only when no kept catalogue has the same text.
class ParsedCatalogues
{
public:
    explicit ParsedCatalogues(KeptCatalogues &kept);

    // Anything but a JSON object reads as an empty catalogue.
    const FileTypeCatalogue &catalogue(const QString &text);
    // Keeps what this pass read, and only that, for the next pass.
    void keep();

private:
    KeptCatalogues &m_kept;
    const QList<ParsedCatalogue> m_previous;
    std::deque<ParsedCatalogue> m_read;
};

} // namespace vek::core
