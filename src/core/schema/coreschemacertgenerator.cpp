/*
 * Asks the certificate manager for its names at each call and puts them behind a fixed first
 * entry.
 */
#include "core/schema/coreschemacertgenerator.h"

#include "common/rest/certmanager.h"

namespace vek::core {

CoreSchemaCertGenerator::CoreSchemaCertGenerator(rest::CertManager *certManager)
    : m_certManager(certManager)
{
}

CoreSchemaCertGenerator::~CoreSchemaCertGenerator() = default;

QVariantMap CoreSchemaCertGenerator::generate()
{
    QVariantList names { QStringLiteral("None") };
    if (m_certManager) {
        for (const QString &name : m_certManager->certificateNames())
            names.append(name);
    }
    // One list serves as both values and labels, so a certificate's value is its name.
    return { { QStringLiteral("values"), names }, { QStringLiteral("labels"), names } };
}

} // namespace vek::core
