/*
 * Replaces a rule's single "cert" text with three "allow_cert" keys: a switch, the certificate and
 * a validity of 24.
 */
#include "core/schema/coreschemaconfigupgrader2to3.h"

#include "core/schema/coreschemaconfigupgraderdocument.h"

namespace vek::core {

using namespace upgraderdocument;

namespace {

const QString KeyCert = QStringLiteral("cert");
const QString NoCertificate = QStringLiteral("None");

} // namespace

QVariantMap CoreSchemaConfigUpgrader2to3::upgrade(QVariantMap &&document)
{
    rewriteItems(document, RuleSection, [](QVariantMap &rule) {
        // A missing "cert" counts as "None", so the switch below becomes false; another text such
        // as "abc" makes it true.
        const QString certificate = rule.contains(KeyCert) ? rule.value(KeyCert).toString() : NoCertificate;
        rule.insert(QStringLiteral("allow_cert"), certificate != NoCertificate);
        rule.insert(QStringLiteral("allow_cert.cert"), certificate);
        rule.insert(QStringLiteral("allow_cert.cert_validity"), 24);
        // Comes last because the values above are taken from this key.
        rule.remove(KeyCert);
    });
    return std::move(document);
}

} // namespace vek::core
