#pragma once

#include "common/rest/userdirectoryvalidator.h"

#include <QSharedPointer>
#include <QString>
#include <QVariantMap>

namespace vek {
class ServiceRegistry;
}

namespace vek::rest {

// Leaves the text as the rule's reason and answers false.
inline bool failWith(QString &error, const QString &text)
{
    error = text;
    return false;
}

// A rule that passes when the text matches the pattern somewhere, else fails with the message.
EntityValidator::Rule patternRule(const QString &pattern, const QString &message);
// A rule that checks the value, taken as a map (empty when it is no object), with a new Validator.
template <class Validator> EntityValidator::Rule nestedRule()
{
    return [](const QVariant &value, QString &error) {
        error = Validator().validateNew(value.typeId() == QMetaType::QVariantMap ? value.toMap() : QVariantMap());
        return error.isEmpty();
    };
}

// A single sign-on directory: the key rules of the derived kind, then the fields its "sp" switches on,
// then the "auth" module's acceptance of the provider settings. A modification is checked as a whole
// object, the stored directory merged with the change.
class SsoDirectoryValidator : public UserDirectoryValidator
{
public:
    QString validateNew(const QVariantMap &directory) override;
    QString validateModification(const QVariantMap &directory) override;

    // "Key '%1' not found" for the first flag, in key order, that is true while its field is absent.
    static QString checkSupportedFields(const QVariantMap &sp);
    // Empty when the module accepts the input under the message id.
    static QString validateWithAuthModule(ServiceRegistry *registry, int mid, const QVariantMap &input);

protected:
    SsoDirectoryValidator(const QString &typeName, ServiceRegistry *registry, int mid);

    ServiceRegistry *m_registry;
    int m_mid;

private:
    QString validateDirectory(const QVariantMap &directory);
};

// One role-mapping entry: the attribute "key" and its match "values".
class SsoMatchValidator : public EntityValidator
{
public:
    explicit SsoMatchValidator(ServiceRegistry *registry);
    ~SsoMatchValidator() override;
};

// {"default": the id of an existing role}.
class SsoDefaultRoleValidator : public EntityValidator
{
public:
    explicit SsoDefaultRoleValidator(ServiceRegistry *registry);
    ~SsoDefaultRoleValidator() override;
};

// The rule of a directory's "role": one default role or a role mapping.
class SsoNewRoleFunctor
{
public:
    SsoNewRoleFunctor(QSharedPointer<SsoMatchValidator> match, QSharedPointer<SsoDefaultRoleValidator> defaultRole);
    bool operator()(const QVariant &value, QString &error) const;

private:
    QSharedPointer<SsoMatchValidator> m_match;
    QSharedPointer<SsoDefaultRoleValidator> m_defaultRole;
};

} // namespace vek::rest
