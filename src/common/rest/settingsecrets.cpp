/*
 * Replaces secret setting values with a fixed mask, matching either the parameter's own name or
 * the member names inside its value against one shared set.
 */
#include "common/rest/settingsecrets.h"

#include "common/base/commonfunctions.h"

#include <QJsonDocument>
#include <QSet>

namespace vek::rest {

namespace {

const QSet<QString> &secretNames()
{
    static const QSet<QString> names { QStringLiteral("password"), QStringLiteral("secret_key") };
    return names;
}

} // namespace

QString maskedSettingSecret()
{
    return QStringLiteral("***");
}

QVariant maskSettingSecret(const QString &name, const QVariant &value)
{
    return secretNames().contains(name) ? QVariant(maskedSettingSecret()) : maskSettingSecrets(value);
}

QVariant maskSettingSecrets(const QVariant &value)
{
    return maskMembers(value, secretNames(), maskedSettingSecret());
}

QString maskSettingSecretsText(const QString &json)
{
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8());
    if (!document.isObject())
        return json;
    // The text is rebuilt from the parsed map, so its spacing and member order can differ from the
    // stored text.
    return variantMapToJson(maskSettingSecrets(document.toVariant()).toMap());
}

} // namespace vek::rest
