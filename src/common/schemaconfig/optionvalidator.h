#pragma once

#include "common/schemaconfig/schemafieldsvalidator.h"

#include <QSet>

namespace vek::schemaconfig {

// The top of every validator tree: checks a map of values against field validators keyed by their
// full (dotted) field id, and reports every refused field. Owns its field validators.
class OptionValidator : public SchemaFieldsValidator::Validator
{
public:
    OptionValidator();
    ~OptionValidator() override;

    bool validate(const SchemaFieldsValidator::ValidationContext &context, int mode) override;

    const QMap<QString, SchemaFieldsValidator::FieldValidator *> &fields() const { return m_fields; }
    // Takes the validator over, replacing (and deleting) one stored under the same id.
    void setField(const QString &id, SchemaFieldsValidator::FieldValidator *validator);

private:
    Q_DISABLE_COPY(OptionValidator)

    QMap<QString, SchemaFieldsValidator::FieldValidator *> m_fields;
    QSet<QString> m_known; // the ids of m_fields
};

} // namespace vek::schemaconfig
