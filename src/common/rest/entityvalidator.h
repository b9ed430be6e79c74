#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <functional>

namespace vek::rest {

// "MISSING", "EMPTY", "UNIQUE", "NOTEXISTS", "INTERNAL", "INVALID", "INVALID FORMAT", "SIZE".
const QStringList &validationCodes();

// Checks the body of a request that creates or changes an entity, key rule by key rule in the order the
// derived constructor appended them; the first failure decides. Answers a validation code (or a rule's
// own message), empty when the body is valid. Never throws.
class EntityValidator
{
public:
    // The value and an error text, empty on entry; false when the value is not acceptable. A rule that
    // fails without writing a reason reaches the caller as "EMPTY".
    using Rule = std::function<bool(const QVariant &value, QString &error)>;

    struct KeyRule
    {
        QString key;
        bool required;
        Rule rule;
    };

    explicit EntityValidator(const QString &entityName);
    // Derived validators are held and destroyed through this base.
    virtual ~EntityValidator();

    virtual QString validateNew(const QVariantMap &body);
    // Absent keys never fail a modification.
    virtual QString validateModification(const QVariantMap &body);
    // Every key of the body is named by some rule.
    virtual bool allowedKeys(const QVariantMap &body);

    // Shared rules.
    static const Rule nonEmptyString;
    static const Rule isString;
    static const Rule nonZeroUnsigned;
    static const Rule stringList;
    static const Rule nonEmptyObject;
    static const Rule isObject;
    static const Rule isBoolean;
    static const Rule email;
    static const Rule apiKey;
    static const Rule unsignedInteger;
    static const Rule integer;
    static const Rule url;
    static const Rule ipAddress;
    static const Rule noForbiddenCharacters;
    static const Rule nonEmptyList;
    static const Rule passwordPolicy;
    static const Rule roleIdList;

protected:
    QString apply(const QVariantMap &body, const KeyRule &keyRule);
    void addRule(const QString &key, bool required, const Rule &rule);

    QString m_name;
    QList<KeyRule> m_rules;

private:
    QString validate(const QVariantMap &body, bool modification);
};

} // namespace vek::rest

// Passes only when both pass; the second runs only when the first passed.
vek::rest::EntityValidator::Rule operator&(
    const vek::rest::EntityValidator::Rule &first, const vek::rest::EntityValidator::Rule &second);
