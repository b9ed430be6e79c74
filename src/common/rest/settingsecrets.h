#pragma once

#include <QString>
#include <QVariant>

namespace vek::rest {

// Settings may hold secrets ("/admin/config/email" a "password", certificate entries a "secret_key").
// Whatever leaves the store for a log line or the audit table shows them as "***".

// The value with every secret member of a map, at any depth (lists included), replaced by "***".
QVariant maskSettingSecrets(const QVariant &value);
// The value of the parameter `name`: "***" when the name itself is secret, otherwise masked inside.
QVariant maskSettingSecret(const QString &name, const QVariant &value);
// A stored JSON text with its secrets masked; a text that is no JSON object is shown unchanged.
QString maskSettingSecretsText(const QString &json);
// What a secret as a whole is shown as.
QString maskedSettingSecret();

} // namespace vek::rest
