#pragma once

#include <QStringList>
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

// One convertible type of the file-type catalogue: {"from", "to", "display_name"}.
QVariantMap conversionEntry(const QVariantMap &type, const QString &lowerId, const QStringList &to);

// Engine feature texts parsed once per regeneration pass: the file-type catalogue runs to a megabyte of
// JSON and five of the six steps read it (bench/enginestatus measures the pass against one parse).
class ParsedFeatures
{
public:
    QVariantMap map(const QString &text);

private:
    std::deque<std::pair<QString, QVariantMap>> m_parsed;
};

} // namespace vek::core
