/*
 * Checks the lockout and the HTTPS settings; an empty answer means valid. The lockout check
 * answers the name of an offending key where it can, the other failures share one general text.
 */
#include "common/rest/securityvalidators.h"

#include "common/rest/certmanager.h"
#include "common/rest/validatorterms.h"

namespace vek::rest {

using namespace terms;

namespace {

const QString InvalidParameters = QStringLiteral("INVALID_PARAMETERS");

} // namespace

QString LockoutParametersValidator::validate(const QVariantMap &value)
{
    for (auto it = value.constBegin(); it != value.constEnd(); ++it) {
        if ((it.key() != QLatin1String("lockout_timeout") && it.key() != QLatin1String("lockout_attempts"))
            || !it->canConvert<int>())
            return it.key();
    }
    // Map keys are unique and only two names get this far, so a size of 2 means both are present.
    return value.size() == 2 ? QString() : InvalidParameters;
}

SslValidator::SslValidator(CertManager *certManager)
    : m_certManager(certManager)
{
}

QString SslValidator::validate(const QVariantMap &value)
{
    if (!isConvertible<bool>(value, QStringLiteral("enabled"))
        || !isConvertible<QString>(value, QStringLiteral("cert")))
        return InvalidParameters;
    // With HTTPS off the certificate name is not looked up, though it must still be text.
    if (!m_certManager || !value.value(QStringLiteral("enabled")).toBool())
        return QString();
    if (!m_certManager->certificateNames().contains(value.value(QStringLiteral("cert")).toString()))
        return InvalidParameters;
    return QString();
}

} // namespace vek::rest
