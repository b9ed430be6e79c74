#pragma once

#include "common/rest/configdb.h"

#include <QSet>

namespace vek::rest {

class BaseConfig;

// Validator of "/admin/config/certs": the named certificate list, its PEM files, and that the certificate
// selected for HTTPS stays listed while HTTPS is on. A file problem throws vek::RestException (500).
class CertsValidator : public ConfigDb::Validator
{
public:
    explicit CertsValidator(BaseConfig *database);

    QString validate(const QVariantMap &value) override;

private:
    bool checkElement(const QVariantMap &element, QSet<QString> *names) const;

    BaseConfig *m_database;
};

} // namespace vek::rest
