#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <functional>

namespace vek::schemaconfig {

struct Config;
class OptionValidator;

// Turns the field definitions of a configuration schema into a tree of validators, and holds the
// types every validator shares.
class SchemaFieldsValidator
{
public:
    // The argument of every validation. Only the option validator fills the out-pointers; any may be null.
    struct ValidationContext
    {
        QVariant value; // the value under test
        QVariantMap item; // the map the value stands in; "data_from" names are looked up here
        QVariantMap config; // the schema's "config" section with the generators' output
        QString *error = nullptr; // the message of the last refusal
        QVariantList *invalid = nullptr; // ids of the refused fields
        QVariantList *errors = nullptr; // one {"key", "value", "error"} entry per refused field
        QStringList *path = nullptr; // not used by any validator
        // The configuration the value belongs to; items that the value refers to are looked up there
        // (null: the configuration in force).
        const Config *source = nullptr;
    };

    // Bits of the mode of Validator::validate.
    enum Mode {
        AllKnownRequired = 1, // every field with a validator must be present
        ExtraAllowed = 2, // keys without a validator are passed over instead of refused
    };

    // Checks one value. errorMessage holds the message of the latest refusal (empty when the
    // refusing rule has none); it is written on every call, so one tree serves one thread at a time.
    class FieldValidator
    {
    public:
        virtual ~FieldValidator();
        virtual bool validate(const ValidationContext &context) = 0;

        QString errorMessage;
    };

    // A field validator made of a check function, which receives the value and the message to set.
    class LambdaFieldValidator : public FieldValidator
    {
    public:
        using Check = std::function<bool(const QVariant &value, QString &message)>;

        explicit LambdaFieldValidator(Check check);
        ~LambdaFieldValidator() override;
        bool validate(const ValidationContext &context) override;

    private:
        Check m_check;
    };

    // Checks a map of values against the field validators it holds.
    class Validator
    {
    public:
        virtual ~Validator();
        virtual bool validate(const ValidationContext &context, int mode) = 0;
    };

    // Makes field validators from field definitions, by their "type" word (exact match).
    class ValidatorFactory
    {
    public:
        // Returns a new validator owned by the caller, or null.
        using Maker = std::function<FieldValidator *(const QVariantMap &field)>;

        // The eleven built-in types.
        ValidatorFactory();

        FieldValidator *create(const QVariantMap &field) const;
        void addValidator(const QString &type, Maker maker);

    private:
        QMap<QString, Maker> m_makers;
    };

    // The validator tree of a field list, owned by the caller; null for an empty list. Throws
    // vek::Exception for a malformed definition.
    static OptionValidator *createValidator(const QVariantList &fields, const ValidatorFactory &factory);
    static OptionValidator *createValidator(const QVariantList &fields);

    // The value of key when it holds exactly a string (a list); otherwise throws vek::Exception.
    static QString requireString(const QVariantMap &object, const QString &key);
    static QVariantList requireList(const QVariantMap &object, const QString &key);
};

} // namespace vek::schemaconfig
