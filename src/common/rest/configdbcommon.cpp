// The common registration of the settings store. It names the rule feature, so it is built with it
// rather than with the rest of the store.

#include "common/rest/certmanager.h"
#include "common/rest/certsvalidator.h"
#include "common/rest/configdb.h"
#include "common/rest/rolefeature.h"
#include "common/rest/rulefeature.h"
#include "common/rest/securityvalidators.h"
#include "common/rest/sessionvalidators.h"
#include "common/rest/storagevalidators.h"
#include "common/rest/userdirectoryfeature.h"
#include "common/rest/userfeature.h"

#include <QMap>

namespace vek::rest {

void ConfigDb::registerCommonKeys(Extension::ExtensionManager *extensions)
{
    // Has to come first, because loading the certificates and adding the defaults below both use
    // the settings database.
    m_storage->setExtensionManager(extensions);

    registerValidator(QStringLiteral("/admin/welcome_wizard"), new WelcomeWizardValidator);
    registerValidator(QStringLiteral("/admin/firststartpage"), new IntroPageValidator);
    registerValidator(QStringLiteral("/admin/config/auditlog"), new AuditLogValidator);
    registerValidator(QStringLiteral("/admin/config/user"), new LockoutParametersValidator);
    registerValidator(QStringLiteral("/admin/config/certs"), new CertsValidator(m_storage->database));
    // The validator is given the pointer as it is now; a certificate manager set after this call
    // would not reach it.
    registerValidator(QStringLiteral("/admin/config/ssl"), new SslValidator(m_certManager));
    registerValidator(QStringLiteral("/admin/config/sessioncookie"), new SessionCookieValidator);

    // On a fresh database no list is stored yet and the table stays empty, which agrees with the
    // empty default list added below. This loads the table once; later changes reach the manager
    // only if it is also added as a listener.
    if (m_certManager)
        m_certManager->setup(m_storage->database);

    // Applied in ascending path order.
    const QMap<QString, QString> defaults {
        { QStringLiteral("/admin/welcome_wizard"), QStringLiteral("{ \"finished\": false }") },
        { QStringLiteral("/admin/firststartpage"), QStringLiteral("{ \"finished\": false, \"version\": %1 }").arg(2) },
        { QStringLiteral("/admin/config/auditlog"), QStringLiteral("{ \"cleanuprange\": 672 }") },
        { QStringLiteral("/admin/config/user"), QStringLiteral("{ \"lockout_timeout\": 5, \"lockout_attempts\": 3 }") },
        { QStringLiteral("/admin/config/certs"), QStringLiteral("{ \"certs\": []}") },
        { QStringLiteral("/admin/config/ssl"), QStringLiteral("{ \"enabled\": false, \"cert\": \"\" }") },
        { QStringLiteral("/admin/config/sessioncookie"), QStringLiteral("{ \"samesite\": \"Lax\"}") },
    };
    // Auditlog comes first and the welcome wizard last. Stored settings are kept, except that a
    // first start page below version 2 is brought up to it. The version in the default page must
    // match the one addDefaultConfiguration tests for, or a fresh page would be reset at the next
    // start.
    for (auto it = defaults.constBegin(); it != defaults.constEnd(); ++it)
        addDefaultConfiguration(it.key(), it.value());

    // This only ties types to classes; the features themselves may be recorded later by
    // firstSetup.
    registerFeatureTypeToEntityType<UserDirectoryFeature>(DIRECTORY);
    registerFeatureTypeToEntityType<UserFeature>(USER);
    registerFeatureTypeToEntityType<RoleFeature>(ROLE);
    // Zones, rules and workflows share one feature, so selectConfigFeature returns the same object
    // for all three types.
    registerFeatureTypeToEntityType<RuleFeature>(ZONE);
    registerFeatureTypeToEntityType<RuleFeature>(RULE);
    registerFeatureTypeToEntityType<RuleFeature>(WORKFLOW);
}

} // namespace vek::rest
