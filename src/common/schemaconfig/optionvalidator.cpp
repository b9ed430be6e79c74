/*
 * Checks a map of option values against field validators that this object owns, keyed by option
 * id. setField fills the set; validate then looks for missing keys, next for unknown ones, and
 * runs the validators only if both checks pass. A key check stops validation with one message
 * naming all its offending keys, while the value checks run to the end and report through the
 * lists in the context.
 */
#include "common/schemaconfig/optionvalidator.h"

#include "common/log/debugtext.h"
#include "common/log/log.h"

#include <QDebug>
#include <QSet>

#include <algorithm>

namespace vek::schemaconfig {

namespace {

const QString Category = QStringLiteral("common.workflow");
const QString OptionValuesKey = QStringLiteral("option_values");

// Sorted, so that a message names the same keys in the same order every time.
QString joined(const QSet<QString> &set)
{
    QStringList list = set.values();
    std::sort(list.begin(), list.end());
    return list.join(QStringLiteral(", "));
}

QSet<QString> keySet(const QStringList &keys)
{
    return QSet<QString>(keys.begin(), keys.end());
}

} // namespace

OptionValidator::OptionValidator() = default;

OptionValidator::~OptionValidator()
{
    qDeleteAll(m_fields);
}

// Takes ownership, and a validator already set for the id is deleted, so pass a new object.
// m_known gains an id together with m_fields and needs no change on replacement.
void OptionValidator::setField(const QString &id, SchemaFieldsValidator::FieldValidator *validator)
{
    auto it = m_fields.find(id);
    if (it != m_fields.end()) {
        delete it.value();
        it.value() = validator;
    } else {
        m_fields.insert(id, validator);
        m_known.insert(id);
    }
}

bool OptionValidator::validate(const SchemaFieldsValidator::ValidationContext &context, int mode)
{
    // A value that is not a map becomes an empty one, so it fails if known keys are required and
    // passes otherwise.
    const QVariantMap values = context.value.toMap();
    VEK_LOG_DUMP(2322, Category, QStringLiteral("Validating workflow option values"),
        { "availableValidators", Log::debugText(m_known) }, { "sentOptions", Log::debugText(keySet(values.keys())) },
        { "this", QStringLiteral("0x%1").arg(quintptr(this), 0, 16) });

    // Each check only where the mode asks for it.
    QSet<QString> missing;
    // With fields a and b and values a and c, this mode ends in "Missing key: b" and c is not
    // mentioned. Without it, and with extras not allowed, the message is "Not allowed key: c".
    if (mode & SchemaFieldsValidator::AllKnownRequired) {
        for (auto it = m_fields.cbegin(); it != m_fields.cend(); ++it) {
            if (!values.contains(it.key()))
                missing.insert(it.key());
        }
    }
    if (!missing.isEmpty()) {
        VEK_LOG_DUMP(2323, Category, QStringLiteral("Missing keys"), { "missing", Log::debugText(missing) });
        if (context.error) {
            *context.error = QStringLiteral("%1: %2").arg(
                missing.size() == 1 ? QStringLiteral("Missing key") : QStringLiteral("Missing keys"), joined(missing));
        }
        return false;
    }

    QSet<QString> extra;
    if (!(mode & SchemaFieldsValidator::ExtraAllowed)) {
        for (auto it = values.cbegin(); it != values.cend(); ++it) {
            if (!m_known.contains(it.key()))
                extra.insert(it.key());
        }
    }
    if (!extra.isEmpty()) {
        VEK_LOG_DUMP(2324, Category, QStringLiteral("Not allowed keys"), { "not allowed", Log::debugText(extra) });
        if (context.error) {
            *context.error = QStringLiteral("%1: %2").arg(
                extra.size() == 1 ? QStringLiteral("Not allowed key") : QStringLiteral("Not allowed keys"),
                joined(extra));
        }
        return false;
    }

    bool result = true;
    for (auto it = values.begin(); it != values.end(); ++it) {
        const QString &key = it.key();
        SchemaFieldsValidator::FieldValidator *field = m_fields.value(key, nullptr);
        // Extra keys get here only when the mode allows them; they do not affect the result.
        if (!field) {
            VEK_LOG_DUMP(2325, Category, QStringLiteral("Not validated additional option"), { "option", key });
            continue;
        }
        // Nested option validators (object lists) add their refused fields to the same lists.
        QString subText;
        // The copy still points to the caller's lists but has its own error text, so a nested
        // message can be joined to the key below.
        SchemaFieldsValidator::ValidationContext fieldContext = context;
        fieldContext.value = it.value();
        fieldContext.error = &subText;
        const bool ok = field->validate(fieldContext);
        const QString message = field->errorMessage;
        VEK_LOG_DUMP(1723, Category, QStringLiteral("Option validated"), { "option", key },
            { "result", ok ? QStringLiteral("true") : QStringLiteral("false") });

        // The lists are filled only when the caller also wants the text. They gather each refused
        // option, whereas the text is overwritten each time: if a and b fail, it ends as b, or as
        // "b, x" when b reports x.
        if (!ok && context.error) {
            // The option check of "option_values" enters the refused options themselves.
            if (context.invalid && key != OptionValuesKey)
                context.invalid->append(key);
            if (context.errors && key != OptionValuesKey) {
                context.errors->append(QVariantMap { { QStringLiteral("key"), key },
                    { QStringLiteral("value"), it.value() }, { QStringLiteral("error"), message } });
            }
            *context.error = subText.isEmpty() ? key : key + QStringLiteral(", ") + subText;
        }
        result = result && ok;
    }
    return result;
}

} // namespace vek::schemaconfig
