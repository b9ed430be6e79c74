#pragma once

#include <QList>
#include <QStringList>
#include <QVariant>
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
// order, each with its types in the order given.
struct CatalogueType
{
    QString id;
    QString lowerId;
    QString description;
    QString extensions;
};

struct CatalogueGroup
{
    QString key;
    bool isObject = false;
    QVariant description;
    QList<CatalogueType> types;
};

using FileTypeCatalogue = QList<CatalogueGroup>;

// One convertible type of the catalogue: {"from", "to", "display_name"}.
QVariantMap conversionEntry(const CatalogueType &type, const QStringList &to);

// Catalogues read once per regeneration pass: a catalogue runs to a megabyte of JSON and five of the six
// steps walk it; parsing it in each step, and converting it to variants, took several times as long as
// one parse (bench/enginestatus measures the pass against that floor).
class ParsedCatalogues
{
public:
    // Anything but a JSON object reads as an empty catalogue.
    const FileTypeCatalogue &catalogue(const QString &text);

private:
    std::deque<std::pair<QString, FileTypeCatalogue>> m_parsed;
};

} // namespace vek::core
