/*
 * Turns a list of field definitions into a tree of validators and supplies the checks at its
 * leaves. createValidator works through a queue of definitions: the factory picks a validator by
 * the type word, and it is registered under a dotted id with the option validator the field
 * belongs to. Container fields put their sub-fields into that same option validator, while an
 * object list gets a child option validator behind a list validator. During validation a context
 * goes down the tree, list validators passing each element on in a copy of it, and a refusal comes
 * back as false with a text that some rules leave empty.
 */
#include "common/schemaconfig/schemafieldsvalidator.h"

#include "common/base/exception.h"
#include "common/log/log.h"
#include "common/schemaconfig/optionvalidator.h"

#include <QHash>
#include <QHostAddress>
#include <QMetaType>
#include <QMutex>
#include <QMutexLocker>
#include <QQueue>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <memory>

namespace vek::schemaconfig {

using FieldValidator = SchemaFieldsValidator::FieldValidator;
using LambdaFieldValidator = SchemaFieldsValidator::LambdaFieldValidator;
using ValidationContext = SchemaFieldsValidator::ValidationContext;

namespace {

const QString Category = QStringLiteral("common.workflow");

// Lets the log entries of one tree be matched up: a pointer of value 4096 is shown as "0x1000".
QString addressText(const void *object)
{
    return QStringLiteral("0x%1").arg(quintptr(object), 0, 16);
}

// Tests the stored type, not convertibility: the number 5 is refused although toString() would
// give "5".
bool holdsString(const QVariant &value)
{
    return value.typeId() == QMetaType::QString;
}

// Each element validated by one element validator; a string-list variant does not count as a list.
class ListFieldValidator : public FieldValidator
{
public:
    // Takes ownership of element, which then serves all elements of the list in turn.
    ListFieldValidator(FieldValidator *element, bool unique, bool notEmpty)
        : m_element(element)
        , m_unique(unique)
        , m_notEmpty(notEmpty)
    {
    }

    bool validate(const ValidationContext &context) override
    {
        // Cleared first because the duplicate rule below refuses without setting a text; an old
        // message would otherwise be reported for it.
        errorMessage.clear();
        if (context.value.typeId() != QMetaType::QVariantList) {
            errorMessage = QStringLiteral("The value is not a list");
            return false;
        }
        const QVariantList list = context.value.toList();
        // Duplicates are found by lower-cased text, so "Eth0" and "eth0" clash. Elements with no
        // text form, such as maps, all read as an empty string and would clash with each other.
        if (m_unique) {
            QSet<QString> seen;
            for (const QVariant &element : list) {
                const QString lower = element.toString().toLower();
                if (seen.contains(lower))
                    return false;
                seen.insert(lower);
            }
        }
        // One element with visible text is enough: ["", "a"] passes this rule, while [" ", ""] and
        // the empty list are refused.
        if (m_notEmpty) {
            const bool anyText = std::any_of(list.begin(), list.end(),
                [](const QVariant &element) { return !element.toString().trimmed().isEmpty(); });
            if (!anyText) {
                errorMessage = QStringLiteral("Empty field");
                return false;
            }
        }
        // Only the value is exchanged for each element. The item, the config and the out-pointers
        // stay those of the list, so a select element resolves "data_from" against the map that
        // holds the list.
        ValidationContext elementContext = context;
        for (const QVariant &element : list) {
            elementContext.value = element;
            const bool ok = m_element->validate(elementContext);
            // Copied before the result is tested, so that the text of the refusing element becomes
            // the text of the list. Checking stops at that element.
            errorMessage = m_element->errorMessage;
            if (!ok)
                return false;
        }
        return true;
    }

private:
    std::unique_ptr<FieldValidator> m_element;
    bool m_unique;
    bool m_notEmpty;
};

// Accepts a value that is in a list of allowed ones. The whole definition is kept because the list
// may come from the context, so it is worked out anew at each check.
class SelectTypeValidator : public FieldValidator
{
public:
    explicit SelectTypeValidator(const QVariantMap &definition)
        : m_definition(definition)
    {
    }

    bool validate(const ValidationContext &context) override
    {
        errorMessage.clear();
        if (!allowedValues(context).contains(context.value)) {
            errorMessage = QStringLiteral("Contains none-existing item");
            return false;
        }
        return true;
    }

private:
    // Without "data_from" the allowed values stand in the definition. With it, "$SCHEMA$.zones"
    // reads the entry "zones" of the config section, and plain "zones" reads that entry of the
    // item; the "values" list inside the entry is used. The name is a single key, so dots left in
    // it do not descend into nested maps. A missing entry yields an empty list, which refuses
    // every value.
    QVariantList allowedValues(const ValidationContext &context) const
    {
        static const QString SchemaPrefix = QStringLiteral("$SCHEMA$");
        const auto dataFrom = m_definition.constFind(QStringLiteral("data_from"));
        if (dataFrom == m_definition.constEnd())
            return m_definition.value(QStringLiteral("values")).toList();
        QString name = dataFrom.value().toString();
        // Chosen while the name still has its prefix; the lookup further down needs the name
        // without it.
        const QVariantMap &source = name.startsWith(SchemaPrefix) ? context.config : context.item;
        if (name.startsWith(SchemaPrefix))
            name.remove(SchemaPrefix + QLatin1Char('.'));
        return source.value(name).toMap().value(QStringLiteral("values")).toList();
    }

    QVariantMap m_definition;
};

class VariantTypeValidator : public FieldValidator
{
public:
    explicit VariantTypeValidator(int typeId)
        : m_typeId(typeId)
    {
    }

    bool validate(const ValidationContext &context) override
    {
        errorMessage.clear();
        // convert() changes the variant in place, so a copy is tried. The text "12" passes for a
        // double, and the caller's value remains text.
        QVariant copy = context.value;
        const QMetaType type(m_typeId);
        if (!copy.convert(type)) {
            errorMessage = QStringLiteral("Wrong type, expected type is: %1").arg(QLatin1String(type.name()));
            return false;
        }
        return true;
    }

private:
    int m_typeId;
};

class NumberTypeValidatorWithMinMaxSupport : public FieldValidator
{
public:
    NumberTypeValidatorWithMinMaxSupport(double min, double max)
        : m_min(min)
        , m_max(max)
    {
    }

    bool validate(const ValidationContext &context) override
    {
        errorMessage.clear();
        QVariant copy = context.value;
        if (!copy.convert(QMetaType::fromType<double>())) {
            errorMessage = QStringLiteral("The value is not a number");
            return false;
        }
        const double number = copy.toDouble();
        // NaN compares false with every number, so without this test it would pass both halves of
        // the range check below.
        if (std::isnan(number)) {
            errorMessage = QStringLiteral("Cannot convert value");
            return false;
        }
        // Both bounds are inclusive: with min 1 and max 10, the values 1 and 10 pass and 0.5 is
        // refused.
        if (!(m_min > number) && !(number > m_max))
            return true;
        errorMessage
            = QStringLiteral("The value out of range. Accepted values: min = %1, max = %2").arg(m_min).arg(m_max);
        return false;
    }

private:
    double m_min;
    double m_max;
};

// Adapter that lets an option validator stand as the element validator of a list; this is how the
// objects of an "objectlist" are checked.
class OptionFieldValidator : public FieldValidator
{
public:
    explicit OptionFieldValidator(OptionValidator *validator)
        : m_validator(validator)
    {
    }

    bool validate(const ValidationContext &context) override
    {
        errorMessage.clear();
        if (context.value.typeId() != QMetaType::QVariantMap) {
            errorMessage = QStringLiteral("The value is not a map");
            return false;
        }
        // Neither mode bit is set, so the call asks neither for every known field to be present
        // nor for extra keys to be passed over. A refusal leaves errorMessage empty here; the
        // details travel through the out-pointers of the context.
        return m_validator->validate(context, 0);
    }

private:
    std::unique_ptr<OptionValidator> m_validator;
};

// Tries the accepted forms in turn: "*", a subnet, a single address. parseSubnet signals failure
// by a null address in the pair, hence the isNull() test. No message is set on refusal.
bool checkAddress(const QVariant &value, QString &)
{
    if (!holdsString(value))
        return false;
    const QString text = value.toString();
    if (text == QLatin1String("*"))
        return true;
    if (!QHostAddress::parseSubnet(text).first.isNull())
        return true;
    return QHostAddress().setAddress(text);
}

bool checkPattern(const QVariant &value, QString &message)
{
    if (!holdsString(value))
        return false;
    // The stored patterns use \uXXXX for a code point; the regular-expression engine wants \x{XXXX}.
    static const QRegularExpression CodePointEscape(QStringLiteral("\\\\u([0-9A-Fa-f]{4})"));
    QString pattern = value.toString();
    pattern.replace(CodePointEscape, QStringLiteral("\\x{\\1}"));
    const QRegularExpression expression(pattern);
    // The pattern is only checked for being well formed and is not matched against anything. The
    // engine's own description of the error becomes the message.
    if (!expression.isValid()) {
        message = expression.errorString();
        return false;
    }
    return true;
}

// One compiled expression per pattern for the process: option trees are built for the definitions of
// every workflow, which mostly repeat the same few patterns. Compiled copies may be used on any thread.
QRegularExpression sharedExpression(const QString &pattern)
{
    constexpr qsizetype Kept = 256;
    static QMutex mutex;
    static QHash<QString, QRegularExpression> expressions;
    // Held through lookup, compilation and insertion, so two threads asking for the same new
    // pattern compile it once.
    const QMutexLocker locker(&mutex);
    const auto found = expressions.constFind(pattern);
    if (found != expressions.constEnd())
        return *found;
    // Bounds the cache without tracking use: a new pattern arriving when 256 are held empties it
    // first. Expressions already handed out are unaffected, since each copy keeps its share of the
    // compiled data.
    if (expressions.size() >= Kept)
        expressions.clear();
    QRegularExpression expression(pattern);
    // Compiles now instead of at the first match, so the copies made below share the finished
    // result.
    expression.optimize();
    expressions.insert(pattern, expression);
    return expression;
}

bool isString(const QVariant &value, QString &)
{
    return holdsString(value);
}

FieldValidator *makeStringValidator(const QVariantMap &field)
{
    // Without a pattern (".*", which matches in every string) any string is accepted.
    if (!field.contains(QStringLiteral("validator")))
        return new LambdaFieldValidator(isString);
    // Compiled once with the validator rather than at every check.
    const QRegularExpression expression = sharedExpression(field.value(QStringLiteral("validator")).toString());
    // The match is not anchored: the pattern "ab" accepts "xaby" unless it carries its own ^ and
    // $. An invalid pattern never matches, so it refuses every string.
    return new LambdaFieldValidator([expression](const QVariant &value, QString &) {
        return holdsString(value) && expression.match(value.toString()).hasMatch();
    });
}

// A missing key reads as false, so options such as "unique" are off unless given.
bool flag(const QVariantMap &field, const char *key)
{
    return field.value(QLatin1String(key)).toBool();
}

bool convertsToDouble(const QVariant &value)
{
    return value.canConvert(QMetaType::fromType<double>());
}

// Types that only group other fields or add fields beneath their own value. Their sub-fields go to
// the enclosing option validator under a longer id rather than to a child validator.
const QSet<QString> &flattenedTypes()
{
    static const QSet<QString> types { QStringLiteral("group"), QStringLiteral("feature"), QStringLiteral("repeater"),
        QStringLiteral("row"), QStringLiteral("advanced_setting") };
    return types;
}

// A definition waiting to be processed, with the option validator it will be registered in (not
// owned here) and the ids of the flattened fields around it.
struct PendingField
{
    QVariantMap definition;
    OptionValidator *target;
    QStringList path;
};

} // namespace

SchemaFieldsValidator::FieldValidator::~FieldValidator() = default;

SchemaFieldsValidator::LambdaFieldValidator::LambdaFieldValidator(Check check)
    : m_check(std::move(check))
{
}

SchemaFieldsValidator::LambdaFieldValidator::~LambdaFieldValidator() = default;

bool SchemaFieldsValidator::LambdaFieldValidator::validate(const ValidationContext &context)
{
    // Check functions may refuse without touching the message, so the text of an earlier call has
    // to go first.
    errorMessage.clear();
    return m_check(context.value, errorMessage);
}

SchemaFieldsValidator::Validator::~Validator() = default;

SchemaFieldsValidator::ValidatorFactory::ValidatorFactory()
{
    const auto boolMaker
        = [](const QVariantMap &) -> FieldValidator * { return new VariantTypeValidator(QMetaType::Bool); };
    m_makers.insert(QStringLiteral("bool"), boolMaker);
    m_makers.insert(QStringLiteral("feature"), boolMaker);
    // A range applies only when both bounds are given and convertible; with "min" alone, just the
    // type is checked.
    m_makers.insert(QStringLiteral("number"), [](const QVariantMap &field) -> FieldValidator * {
        const QVariant min = field.value(QStringLiteral("min"));
        const QVariant max = field.value(QStringLiteral("max"));
        if (field.contains(QStringLiteral("min")) && field.contains(QStringLiteral("max")) && convertsToDouble(min)
            && convertsToDouble(max))
            return new NumberTypeValidatorWithMinMaxSupport(min.toDouble(), max.toDouble());
        return new VariantTypeValidator(QMetaType::Double);
    });
    m_makers.insert(QStringLiteral("address"),
        [](const QVariantMap &) -> FieldValidator * { return new LambdaFieldValidator(checkAddress); });
    m_makers.insert(QStringLiteral("addresslist"), [](const QVariantMap &) -> FieldValidator * {
        return new ListFieldValidator(new LambdaFieldValidator(checkAddress), false, false);
    });
    m_makers.insert(QStringLiteral("regex"),
        [](const QVariantMap &) -> FieldValidator * { return new LambdaFieldValidator(checkPattern); });
    m_makers.insert(QStringLiteral("string"), makeStringValidator);
    // The "validator" pattern of a string list applies to each element, not to the list as a
    // whole.
    m_makers.insert(QStringLiteral("stringlist"), [](const QVariantMap &field) -> FieldValidator * {
        return new ListFieldValidator(makeStringValidator(field), flag(field, "unique"), flag(field, "not_empty"));
    });
    m_makers.insert(QStringLiteral("select"),
        [](const QVariantMap &field) -> FieldValidator * { return new SelectTypeValidator(field); });
    m_makers.insert(QStringLiteral("selectlist"), [](const QVariantMap &field) -> FieldValidator * {
        return new ListFieldValidator(new SelectTypeValidator(field), flag(field, "unique"), flag(field, "not_empty"));
    });
    m_makers.insert(QStringLiteral("remoteselector"),
        [](const QVariantMap &) -> FieldValidator * { return new VariantTypeValidator(QMetaType::Double); });
}

// Returns null for a type without a maker, which createValidator takes as "nothing to register".
// Of the built-in set, "group", "row", "repeater" and "advanced_setting" are such types.
FieldValidator *SchemaFieldsValidator::ValidatorFactory::create(const QVariantMap &field) const
{
    const auto maker = m_makers.constFind(field.value(QStringLiteral("type")).toString());
    return maker == m_makers.constEnd() ? nullptr : maker.value()(field);
}

// The last maker added for a type wins, built-in ones included. One added for "objectlist" is not
// consulted by createValidator, which builds that type itself.
void SchemaFieldsValidator::ValidatorFactory::addValidator(const QString &type, Maker maker)
{
    if (m_makers.contains(type))
        VEK_LOG_DEBUG(1724, Category, QStringLiteral("Overwriting type validator"), { "type", type });
    m_makers.insert(type, std::move(maker));
}

OptionValidator *SchemaFieldsValidator::createValidator(const QVariantList &fields)
{
    return createValidator(fields, ValidatorFactory());
}

OptionValidator *SchemaFieldsValidator::createValidator(const QVariantList &fields, const ValidatorFactory &factory)
{
    VEK_LOG_DEBUG(1725, Category, QStringLiteral("Creating validator for schemaconfig"));
    if (fields.isEmpty()) {
        VEK_LOG_DEBUG(1726, Category, QStringLiteral("No field given to create validator"));
        return nullptr;
    }

    // Held by a smart pointer until the end because a malformed definition throws midway; the
    // partly built tree is then freed.
    auto main = std::make_unique<OptionValidator>();
    VEK_LOG_DUMP(1727, Category, QStringLiteral("Main validator"), { "validator", addressText(main.get()) });

    QQueue<PendingField> queue;
    for (const QVariant &field : fields)
        queue.enqueue({ field.toMap(), main.get(), {} });

    while (!queue.isEmpty()) {
        const PendingField pending = queue.dequeue();
        const QVariantMap &definition = pending.definition;
        const QString type = requireString(definition, QStringLiteral("type"));
        const QString id = requireString(definition, QStringLiteral("id"));
        // A field "f" in a row "r" of a group "g" gets the id "g.r.f".
        const QString fullId = (QStringList(pending.path) << id).join(QLatin1Char('.'));
        VEK_LOG_DUMP(1728, Category, QStringLiteral("Processing field"), { "realId", fullId }, { "type", type },
            { "info.validator", addressText(pending.target) });

        // Labels pair with values by position, hence the equal counts. A definition with labels
        // must carry its own "values" list, even when it also names a "data_from".
        if ((type == QLatin1String("select") || type == QLatin1String("selectlist"))
            && definition.contains(QStringLiteral("labels"))) {
            const QVariantList values = requireList(definition, QStringLiteral("values"));
            const QVariantList labels = requireList(definition, QStringLiteral("labels"));
            if (values.size() != labels.size())
                throw Exception(QStringLiteral("Select field's labels and values lists must have the same item count"));
        }

        std::unique_ptr<FieldValidator> validator;
        // Ids start afresh inside each object: a sub-field "port" of the list "servers" is
        // registered as "port" in the child, not as "servers.port". That is why the sub-fields are
        // queued with an empty path.
        if (type == QLatin1String("objectlist")) {
            auto *child = new OptionValidator;
            validator = std::make_unique<ListFieldValidator>(new OptionFieldValidator(child), false, false);
            VEK_LOG_DUMP(1729, Category, QStringLiteral("Validator created for field"),
                { "objectValidator", addressText(child) });
            for (const QVariant &sub : requireList(definition, QStringLiteral("fields")))
                queue.enqueue({ sub.toMap(), child, {} });
        } else {
            validator.reset(factory.create(definition));
        }

        // Runs in addition to the factory step, so a "feature" gets a validator for its own value
        // under "f" and its sub-fields under "f.x". A field of these types without a "fields" list
        // throws.
        if (flattenedTypes().contains(type)) {
            const QStringList path = QStringList(pending.path) << id;
            for (const QVariant &sub : requireList(definition, QStringLiteral("fields")))
                queue.enqueue({ sub.toMap(), pending.target, path });
        }

        // A null validator leaves the id unregistered; that is the normal case for pure
        // containers. release() hands ownership over to the target.
        if (validator)
            pending.target->setField(fullId, validator.release());
    }
    return main.release();
}

QString SchemaFieldsValidator::requireString(const QVariantMap &object, const QString &key)
{
    // Looking up the iterator tells a missing key from a key that holds null: the first is
    // reported as missing, the second as not a string.
    const auto it = object.constFind(key);
    if (it == object.constEnd())
        throw Exception(QStringLiteral("Missing key in object; key='%1'").arg(key));
    if (!holdsString(it.value()))
        throw Exception(QStringLiteral("'%1' is not a string").arg(key));
    return it.value().toString();
}

QVariantList SchemaFieldsValidator::requireList(const QVariantMap &object, const QString &key)
{
    const auto it = object.constFind(key);
    if (it == object.constEnd())
        throw Exception(QStringLiteral("Missing key in object; key='%1'").arg(key));
    // A string-list variant is refused too, although toList() could convert it, matching the rule
    // that list values are tested by.
    if (it.value().typeId() != QMetaType::QVariantList)
        throw Exception(QStringLiteral("'%1' is not a list").arg(key));
    return it.value().toList();
}

} // namespace vek::schemaconfig
