/*
 * Checks a request body against an ordered list of key rules and reports the first failure as
 * text. validateNew and validateModification share validate, which first refuses keys that no rule
 * names and then runs apply for each rule. A rule returns false to refuse a value and may write a
 * reason; the shared rules are defined here, and operator& chains two of them. An empty result
 * means success, so a rule that passes must leave the error text untouched.
 */
#include "common/rest/entityvalidator.h"

#include "common/log/debugtext.h"
#include "common/log/log.h"

#include <QDebug>
#include <QHostAddress>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <limits>

namespace vek::rest {

namespace {

const char *const Category = "common.db";
const QString Missing = QStringLiteral("MISSING");
const QString Empty = QStringLiteral("EMPTY");
const QString Internal = QStringLiteral("INTERNAL");
const QString Invalid = QStringLiteral("INVALID");
const QString InvalidFormat = QStringLiteral("INVALID FORMAT");

// Always returns false, so a check can be written as "condition || fail(...)": the reason is
// written only when the condition does not hold.
bool fail(QString &error, const QString &text)
{
    error = text;
    return false;
}

// hasMatch() accepts a match anywhere in the text, so a pattern meant for the whole value must
// carry its own ^ and $.
bool matches(const QVariant &value, const QRegularExpression &pattern, QString &error)
{
    return pattern.match(value.toString()).hasMatch() || fail(error, InvalidFormat);
}

const QSet<QChar> &forbiddenCharacters()
{
    static const QSet<QChar> characters { QChar(47), QChar(92), QChar(91), QChar(93), QChar(58), QChar(124), QChar(59),
        QChar(61), QChar(43), QChar(42), QChar(63), QChar(60), QChar(62), QChar(34), QChar(64) };
    return characters;
}

bool isStringRule(const QVariant &value, QString &error)
{
    // Looks at the stored type and converts nothing, so the number 5 fails although toString()
    // could turn it into text.
    return value.typeId() == QMetaType::QString || fail(error, Invalid);
}

bool unsignedIntegerRule(const QVariant &value, QString &error)
{
    // Qt 6 converts a text or a number to uint by keeping its low 32 bits; a value beyond them must fail.
    bool ok = false;
    if (value.typeId() == QMetaType::QString)
        value.toString().toUInt(&ok);
    else {
        // The value is read in 64 bits and then compared: 4294967296 would become 0 in 32 bits and
        // pass, but here it exceeds 4294967295 and fails.
        const qulonglong number = value.toULongLong(&ok);
        ok = ok && number <= std::numeric_limits<quint32>::max();
    }
    return ok || fail(error, InvalidFormat);
}

bool stringListRule(const QVariant &value, QString &error)
{
    if (value.typeId() == QMetaType::QStringList)
        return true;
    if (value.typeId() != QMetaType::QVariantList)
        return fail(error, Invalid);
    const QVariantList list = value.toList();
    for (const QVariant &element : list) {
        if (!isStringRule(element, error))
            return false;
    }
    return true;
}

} // namespace

const QStringList &validationCodes()
{
    static const QStringList codes { Missing, Empty, QStringLiteral("UNIQUE"), QStringLiteral("NOTEXISTS"), Internal,
        Invalid, InvalidFormat, QStringLiteral("SIZE") };
    return codes;
}

// The rules are std::function objects set up during static initialisation, so a static object in
// another source file should not build a validator: it may run first and copy an empty rule.
const EntityValidator::Rule EntityValidator::isString = isStringRule;

const EntityValidator::Rule EntityValidator::nonEmptyString = [](const QVariant &value, QString &error) {
    return isStringRule(value, error) && (!value.toString().isEmpty() || fail(error, Empty));
};

// Works on the text of the value, so 5 and "5" both pass, while "0", "-1" and "abc" fail. It
// writes no reason, which apply reports as EMPTY. Unlike unsignedInteger it allows the full 64-bit
// range.
const EntityValidator::Rule EntityValidator::nonZeroUnsigned = [](const QVariant &value, QString &) {
    bool ok = false;
    const qulonglong number = value.toString().toULongLong(&ok, 10);
    return ok && number != 0;
};

const EntityValidator::Rule EntityValidator::stringList = stringListRule;

// No reason is written, so a value of the wrong type is reported as EMPTY, just like an empty
// object.
const EntityValidator::Rule EntityValidator::nonEmptyObject = [](const QVariant &value, QString &) {
    return value.typeId() == QMetaType::QVariantMap && !QJsonObject::fromVariantMap(value.toMap()).isEmpty();
};

const EntityValidator::Rule EntityValidator::isObject
    = [](const QVariant &value, QString &) { return value.typeId() == QMetaType::QVariantMap; };

// Compares text, so the boolean true and "TRUE" pass, while the number 1 becomes "1" and fails.
const EntityValidator::Rule EntityValidator::isBoolean = [](const QVariant &value, QString &error) {
    const QString text = value.toString().toLower();
    return text == QLatin1String("true") || text == QLatin1String("false") || fail(error, InvalidFormat);
};

// Asks only for a single @ with text free of spaces on both sides: "a@b" passes, "a@b@c" does not.
const EntityValidator::Rule EntityValidator::email = [](const QVariant &value, QString &error) {
    static const QRegularExpression pattern(
        QStringLiteral("^[^\\s@]+@[^\\s@]+$"), QRegularExpression::CaseInsensitiveOption);
    return matches(value, pattern, error);
};

// An empty value passes, so the key may be left blank. Hyphens are not accepted: a hyphenated UUID
// also has 36 characters but fails.
const EntityValidator::Rule EntityValidator::apiKey = [](const QVariant &value, QString &error) {
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9a-f]{36}$"), QRegularExpression::CaseInsensitiveOption);
    return value.toString().isEmpty() || matches(value, pattern, error);
};

const EntityValidator::Rule EntityValidator::unsignedInteger = unsignedIntegerRule;

const EntityValidator::Rule EntityValidator::integer = [](const QVariant &value, QString &error) {
    bool ok = false;
    value.toLongLong(&ok);
    return ok || fail(error, InvalidFormat);
};

const EntityValidator::Rule EntityValidator::url = [](const QVariant &value, QString &error) {
    return QUrl(value.toString(), QUrl::StrictMode).isValid() || fail(error, InvalidFormat);
};

const EntityValidator::Rule EntityValidator::ipAddress = [](const QVariant &value, QString &error) {
    QHostAddress address;
    return address.setAddress(value.toString()) || fail(error, InvalidFormat);
};

const EntityValidator::Rule EntityValidator::noForbiddenCharacters = [](const QVariant &value, QString &error) {
    const QString text = value.toString();
    for (const QChar c : text) {
        if (forbiddenCharacters().contains(c))
            return fail(error, Invalid);
    }
    return true;
};

const EntityValidator::Rule EntityValidator::nonEmptyList = [](const QVariant &value, QString &error) {
    if (value.typeId() == QMetaType::QVariantList)
        return !value.toList().isEmpty() || fail(error, Empty);
    if (value.typeId() == QMetaType::QStringList)
        return !value.toStringList().isEmpty() || fail(error, Empty);
    return fail(error, Invalid);
};

// The checks run in a fixed order and only the first failure is told: "abcdefgh" is long enough,
// so the message is about the missing digit, not the missing capital. The letter ranges are ASCII,
// so "É" does not count as upper-case.
const EntityValidator::Rule EntityValidator::passwordPolicy = [](const QVariant &value, QString &error) {
    if (value.typeId() != QMetaType::QString)
        return fail(error, Invalid);
    static const QRegularExpression digit(QStringLiteral("[0-9]"));
    static const QRegularExpression upper(QStringLiteral("[A-Z]"));
    static const QRegularExpression lower(QStringLiteral("[a-z]"));
    const QString text = value.toString();
    if (text.size() < 8)
        return fail(error, QStringLiteral("Password must have at least 8 characters."));
    if (!digit.match(text).hasMatch())
        return fail(error, QStringLiteral("Password must contain at least one arabic number."));
    if (!upper.match(text).hasMatch())
        return fail(error, QStringLiteral("Password must contain at least one uppercase character."));
    if (!lower.match(text).hasMatch())
        return fail(error, QStringLiteral("Password must contain at least one lowercase character."));
    return true;
};

const EntityValidator::Rule EntityValidator::roleIdList = [](const QVariant &value, QString &error) {
    if (!stringListRule(value, error))
        return fail(error, QStringLiteral("Please use a String Array to create/update the user's role"));
    const QVariantList list = value.toList();
    if (list.isEmpty())
        return fail(error, QStringLiteral("Please grant at least one role to this user."));
    // The codes written by the inner rules are dropped in favour of messages that quote the
    // element: the list "3", "x" yields "'x' is invalid integer."
    for (const QVariant &element : list) {
        QString ignored;
        if (!isStringRule(element, ignored))
            return fail(error,
                QStringLiteral("'%1' is not a string. All values in the array must be a string")
                    .arg(element.toString()));
        if (!unsignedIntegerRule(element, ignored))
            return fail(error, QStringLiteral("'%1' is invalid integer.").arg(element.toString()));
    }
    return true;
};

EntityValidator::EntityValidator(const QString &entityName)
    : m_name(entityName)
{
}

EntityValidator::~EntityValidator() = default;

// Rules run in the order they were added, and a key added twice has to pass both.
void EntityValidator::addRule(const QString &key, bool required, const Rule &rule)
{
    m_rules.append({ key, required, rule });
}

QString EntityValidator::apply(const QVariantMap &body, const KeyRule &keyRule)
{
    const auto it = body.constFind(keyRule.key);
    if (it == body.constEnd())
        return keyRule.required ? Missing : QString();
    QString error;
    // A rule that fails silently still has to yield some text, because an empty result would count
    // as valid.
    if (!keyRule.rule(*it, error) && error.isEmpty())
        return Empty;
    return error;
}

bool EntityValidator::allowedKeys(const QVariantMap &body)
{
    // Strikes the named keys from a copy of the body's keys; what is left is unknown. An empty
    // body passes here, and it is then up to the required rules to refuse it.
    QStringList keys = body.keys();
    for (const KeyRule &keyRule : std::as_const(m_rules))
        keys.removeAll(keyRule.key);
    keys.removeDuplicates();
    if (keys.isEmpty())
        return true;
    VEK_LOG_DEBUG(1303, Category, "Not allowed keys in request", { "type", m_name }, { "input_keys", Log::debugText(keys) });
    return false;
}

QString EntityValidator::validateNew(const QVariantMap &body)
{
    return validate(body, false);
}

QString EntityValidator::validateModification(const QVariantMap &body)
{
    return validate(body, true);
}

QString EntityValidator::validate(const QVariantMap &body, bool modification)
{
    if (!allowedKeys(body))
        return Internal;
    for (const KeyRule &keyRule : std::as_const(m_rules)) {
        QString code = apply(body, keyRule);
        // A change may leave out required keys: for an empty body and a required "name",
        // validateNew answers MISSING, while validateModification goes on to the next rule. A key
        // that is present is checked in full either way.
        if (modification && code == Missing)
            code.clear();
        if (code.isEmpty())
            continue;
        if (modification)
            VEK_LOG_DEBUG(
                1302, Category, "Failed validation for modification", { "type", m_name }, { "key", keyRule.key });
        else
            VEK_LOG_DEBUG(
                1301, Category, "Failed validation for new entry", { "type", m_name }, { "key", keyRule.key });
        return code;
    }
    return QString();
}

} // namespace vek::rest

vek::rest::EntityValidator::Rule operator&(
    const vek::rest::EntityValidator::Rule &first, const vek::rest::EntityValidator::Rule &second)
{
    // Both rules are captured by copy, so the result does not depend on the operands' lifetime.
    // With nonEmptyString first and noForbiddenCharacters second, "" stops at EMPTY.
    return
        [first, second](const QVariant &value, QString &error) { return first(value, error) && second(value, error); };
}
