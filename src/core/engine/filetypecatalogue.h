#pragma once

#include <QStringList>
#include <QVariantMap>

namespace vek::core {

// Engine types whose data the derived tables read.
inline constexpr quint32 FileTypeEngine = 2;
inline constexpr quint32 ContentDisarmEngine = 4;
inline constexpr quint32 VulnerabilityEngine = 5;
inline constexpr quint32 DlpEngine = 7;
inline constexpr quint32 CompressionEngine = 11;

// One convertible type of the file-type catalogue: {"from", "to", "display_name"}.
QVariantMap conversionEntry(const QVariantMap &type, const QString &lowerId, const QStringList &to);

} // namespace vek::core
