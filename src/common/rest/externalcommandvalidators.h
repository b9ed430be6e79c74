#pragma once

#include "common/rest/configdb.h"

namespace vek::rest {

// One external command ("name", "command", and "id" when an entry is changed) checked against the stored
// list of its path: names short and plain ASCII, names and commands unique. Changing an id that is not
// stored throws vek::RestException (400).
class ExternalCommandValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap &value) override;

protected:
    ExternalCommandValidator(ConfigDb *store, const QString &path, const QString &listKey, const QString &notFound);

private:
    ConfigDb *m_store;
    QString m_path;
    QString m_listKey;
    QString m_notFound;
};

// "/admin/config/external/actions"
class ExternalActionsValidator : public ExternalCommandValidator
{
public:
    explicit ExternalActionsValidator(ConfigDb *store);
};

// "/admin/config/external/scanners"
class ExternalScannersValidator : public ExternalCommandValidator
{
public:
    explicit ExternalScannersValidator(ConfigDb *store);
};

} // namespace vek::rest
