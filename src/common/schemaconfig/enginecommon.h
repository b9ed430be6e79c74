#pragma once

#include "common/log/debugtext.h"

#include <QDebug>
#include <QString>
#include <QVariantMap>

// What the engine's source files share: the keys of the policy document, the log categories and the
// small helpers several of them need. Not part of the library's interface.
namespace vek::schemaconfig {

inline const QString KeyActive = QStringLiteral("active");
inline const QString KeyConfig = QStringLiteral("config");
inline const QString KeyConfigSerial = QStringLiteral("config-serial");
inline const QString KeyFields = QStringLiteral("fields");
inline const QString KeyId = QStringLiteral("id");
inline const QString KeyItems = QStringLiteral("items");
inline const QString KeyLastModified = QStringLiteral("last_modified");
inline const QString KeyMutable = QStringLiteral("mutable");
inline const QString KeyName = QStringLiteral("name");
inline const QString KeyOptionValues = QStringLiteral("option_values");
inline const QString KeyOrder = QStringLiteral("order");
inline const QString KeySchemaVersion = QStringLiteral("schema-version");
inline const QString KeyValues = QStringLiteral("values");

inline const QString RuleType = QStringLiteral("rule");
inline const QString WorkflowType = QStringLiteral("workflow");

inline constexpr const char *BaseCategory = "common.base";
inline constexpr const char *AuditCategory = "audit.config";

// An item's entry in a list type's prefHashes.
inline QVariantMap hashEntry(const QString &hash)
{
    return { { QStringLiteral("DS_ADVANCED_SETTING_HASH"), hash } };
}

// The key of a list type in the default document, whose list types each sit in a page of their own id.
inline QString defaultListKey(const QString &type)
{
    return QStringLiteral("policy.%1.%1").arg(type);
}

// A map item is read in place: copying it would write to the shared data of every item walked over.
inline const QVariantMap &mapOf(const QVariant &item, QVariantMap &converted)
{
    if (item.typeId() == QMetaType::QVariantMap)
        return *static_cast<const QVariantMap *>(item.constData());
    converted = item.toMap();
    return converted;
}

using Log::debugText;

} // namespace vek::schemaconfig
