/*
 * Accepts a new certificate list only if the base validator does and no rule would lose the
 * certificate it names. An empty string means accepted; other answers are the refusal text.
 */
#include "core/settings/corecertsvalidator.h"

#include "common/rest/rulefeature.h"

#include <QSet>

namespace vek::core {

namespace {

const QString Refused = QStringLiteral("Error while modifying cert information. %1");

} // namespace

CoreCertsValidator::CoreCertsValidator(rest::RuleFeature *ruleFeature, rest::BaseConfig *database)
    : rest::CertsValidator(database)
    , m_ruleFeature(ruleFeature)
{
}

QString CoreCertsValidator::validate(const QVariantMap &value)
{
    const QString answer = rest::CertsValidator::validate(value);
    if (!answer.isEmpty())
        return Refused.arg(answer);

    // An entry without a name adds an empty string, which matches no rule because rules with an
    // empty cert are skipped below.
    QSet<QString> names;
    for (const QVariant &element : value.value(QStringLiteral("certs")).toList())
        names.insert(element.toMap().value(QStringLiteral("name")).toString());
    for (const rest::Rule &rule : m_ruleFeature->rules()) {
        // A rule without a certificate name uses none, like one that names "None".
        if (rule.cert.isEmpty() || rule.cert == QLatin1String("None"))
            continue;
        // With certs "a" and "b", a rule naming "c" refuses the whole change.
        if (!names.contains(rule.cert))
            return Refused.arg(QStringLiteral("Cert is used by rule"));
    }
    return QString();
}

} // namespace vek::core
