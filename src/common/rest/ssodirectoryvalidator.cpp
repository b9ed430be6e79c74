/*
 * Validates a single sign-on directory in stages: the key rules, then the fields switched on by
 * flags in "sp", then the "auth" module's own verdict; the first failure is the answer. A rule
 * returns a bool and leaves its reason in error, while a validator returns a text that is empty on
 * success, and much of the code converts between the two. The role section is checked by nesting:
 * SsoNewRoleFunctor runs a SharedRoleValidator, which passes the details to the default-role or
 * the match validator. Both compare role ids with the roles that exist at that moment.
 */
#include "common/rest/ssodirectoryvalidator.h"

#include "common/base/exception.h"
#include "common/base/extensionmanager.h"
#include "common/base/serviceregistry.h"
#include "common/rest/featurecommon.h"
#include "common/rest/rolefeature.h"
#include "common/rest/ssofields.h"

#include <QRegularExpression>
#include <QSet>

#include <exception>
#include <memory>

namespace vek::rest {

namespace {

bool isMap(const QVariant &value)
{
    return value.typeId() == QMetaType::QVariantMap;
}

// Read afresh for every check: roles may change between two validations.
QSet<quint64> existingRoleIds(ServiceRegistry *registry)
{
    QSet<quint64> ids;
    // Without a role feature the set stays empty, so every role id is refused.
    if (RoleFeature *roles = storeFeature<RoleFeature>(registry)) {
        for (const Role &role : roles->getAllRoles(false))
            ids.insert(role.id);
    }
    return ids;
}

bool roleExists(const QSet<quint64> &ids, const QVariant &value, QString &error)
{
    // The sign is tested before the cast, as -1 would otherwise become the id
    // 18446744073709551615.
    const int id = value.toInt();
    return (id >= 0 && ids.contains(quint64(id))) || failWith(error, QStringLiteral("User role doesn't exist"));
}

class SsoMatchValueValidator : public EntityValidator
{
public:
    explicit SsoMatchValueValidator(ServiceRegistry *registry);
};

SsoMatchValueValidator::SsoMatchValueValidator(ServiceRegistry *registry)
    : EntityValidator(QStringLiteral("MatchValue"))
{
    addRule(
        QStringLiteral("type"), true, nonEmptyString & [](const QVariant &value, QString &error) {
            const QString type = value.toString();
            return type == QLatin1String("regex") || type == QLatin1String("program")
                || failWith(error, QStringLiteral("Invalid matching type"));
        });
    addRule(QStringLiteral("condition"), true, nonEmptyString);
    addRule(
        QStringLiteral("role_ids"), true, nonEmptyList & [registry](const QVariant &value, QString &error) {
            // Read once per list, so all ids of one entry are judged against the same set of
            // roles.
            const QSet<quint64> ids = existingRoleIds(registry);
            for (const QVariant &id : value.toList()) {
                // The number rule has to come first: roleExists() reads the id with toInt(), which
                // turns a text such as "abc" into 0 and would look up role 0.
                if (!unsignedInteger(id, error) || !roleExists(ids, id, error))
                    return false;
            }
            return true;
        });
}

// Checks two keys that depend on each other: "option" names the form that "details" must have. The
// chosen option passes between the rules through a shared string, so one object must not run two
// validations at the same time.
class SharedRoleValidator : public EntityValidator
{
public:
    SharedRoleValidator(QSharedPointer<SsoMatchValidator> match, QSharedPointer<SsoDefaultRoleValidator> defaultRole);
};

SharedRoleValidator::SharedRoleValidator(
    QSharedPointer<SsoMatchValidator> match, QSharedPointer<SsoDefaultRoleValidator> defaultRole)
    : EntityValidator(QStringLiteral("Role"))
{
    // Written by the "option" rule, read by the "details" rule that always runs after it.
    const auto selectedOption = std::make_shared<QString>();
    addRule(
        QStringLiteral("option"), true, nonEmptyString & [selectedOption](const QVariant &value, QString &) {
            *selectedOption = value.toString();
            return true;
        });
    addRule(
        QStringLiteral("details"), true, [selectedOption, match, defaultRole](const QVariant &value, QString &error) {
            // Takes the reason given by the shape rules, which is dropped in favour of "Invalid
            // role details".
            QString shape;
            if (*selectedOption == QLatin1String("default role")) {
                if (!nonEmptyObject(value, shape))
                    return failWith(error, QStringLiteral("Invalid role details"));
                // The nested validator's text becomes this rule's reason, and its being empty is
                // the verdict.
                error = defaultRole->validateNew(value.toMap());
                return error.isEmpty();
            }
            if (*selectedOption == QLatin1String("role mapping")) {
                if (!nonEmptyList(value, shape))
                    return failWith(error, QStringLiteral("Invalid role details"));
                for (const QVariant &entry : value.toList()) {
                    if (!isMap(entry))
                        return failWith(error, QStringLiteral("Invalid format"));
                    error = match->validateNew(entry.toMap());
                    if (!error.isEmpty())
                        return false;
                }
                return true;
            }
            // Only the two options above are accepted, whereas SsoConnector::createRoleSource()
            // takes any other non-empty text for a mapping.
            return failWith(error, QStringLiteral("Invalid role option"));
        });
}

} // namespace

// The expression is built once and copied into the returned rule. It is not anchored: "[0-9]+"
// accepts "a1b", so a pattern meant for the whole text must bring its own anchors.
EntityValidator::Rule patternRule(const QString &pattern, const QString &message)
{
    const QRegularExpression expression(pattern);
    return [expression, message](const QVariant &value, QString &error) {
        return expression.match(value.toString()).hasMatch() || failWith(error, message);
    };
}

SsoDirectoryValidator::SsoDirectoryValidator(const QString &typeName, ServiceRegistry *registry, int mid)
    : UserDirectoryValidator(typeName)
    , m_registry(registry)
    , m_mid(mid)
{
}

QString SsoDirectoryValidator::validateNew(const QVariantMap &directory)
{
    return validateDirectory(directory);
}

QString SsoDirectoryValidator::validateModification(const QVariantMap &directory)
{
    // The caller hands the stored directory merged with the change, so a required key is never optional.
    return validateDirectory(directory);
}

QString SsoDirectoryValidator::validateDirectory(const QVariantMap &directory)
{
    // The qualified name is needed: a plain validateNew() would reach this class's override, which
    // calls validateDirectory() again without end.
    const QString result = EntityValidator::validateNew(directory);
    if (!result.isEmpty())
        return result;
    const QVariant spValue = directory.value(QStringLiteral("sp"));
    // A copy, so that fields whose flag is off are withheld from the module while the caller's
    // directory keeps them. An "sp" that is no object counts as empty.
    QVariantMap sp = isMap(spValue) ? spValue.toMap() : QVariantMap();
    removeUnsupportedSsoFields(sp);
    const QString missing = checkSupportedFields(sp);
    if (!missing.isEmpty())
        return missing;
    const QVariantMap input { { QStringLiteral("idp"), directory.value(QStringLiteral("idp")) },
        { QStringLiteral("sp"), sp } };
    return validateWithAuthModule(m_registry, m_mid, input);
}

QString SsoDirectoryValidator::checkSupportedFields(const QVariantMap &sp)
{
    for (auto it = sp.constBegin(); it != sp.constEnd(); ++it) {
        if (!ssoSupportFlags().contains(it.key()) || !it.value().toBool())
            continue;
        // Drops the eight characters of "support_", so "support_logout_url" asks for "logout_url".
        // Only the key's presence is tested, not its value.
        const QString field = it.key().mid(8);
        if (!sp.contains(field))
            return QStringLiteral("Key '%1' not found").arg(field);
    }
    return QString();
}

// A missing manager and a raised exception give the same text. Any rc from 0 upwards is acceptance
// here, while SsoConnector::setUp() insists on exactly 0.
QString SsoDirectoryValidator::validateWithAuthModule(ServiceRegistry *registry, int mid, const QVariantMap &input)
{
    const QString invokeFailed = QStringLiteral("Extension invoke failed");
    Extension::ExtensionManager *manager = registry ? registry->get<Extension::ExtensionManager>() : nullptr;
    if (!manager)
        return invokeFailed;
    QVariantMap reply;
    try {
        manager->invoke({ { QStringLiteral("module"), QStringLiteral("auth") }, { QStringLiteral("mid"), mid },
                            { QStringLiteral("input"), input } },
            &reply);
    } catch (const std::exception &) {
        return invokeFailed;
    }
    // The whole integer, as the connectors read it.
    if (reply.value(QStringLiteral("rc"), 0).toLongLong() >= 0)
        return QString();
    // A refusal must never read as the empty text of acceptance.
    const QString error = reply.value(QStringLiteral("error")).toString();
    return error.isEmpty() ? QStringLiteral("Rejected by the authentication module") : error;
}

SsoMatchValidator::SsoMatchValidator(ServiceRegistry *registry)
    : EntityValidator(QStringLiteral("Match"))
{
    addRule(QStringLiteral("key"), true, nonEmptyString);
    addRule(
        QStringLiteral("values"), true, nonEmptyList & [registry](const QVariant &value, QString &error) {
            // One validator serves the whole list, but its "role_ids" rule reads the existing
            // roles again for each entry.
            SsoMatchValueValidator values(registry);
            for (const QVariant &entry : value.toList()) {
                if (!isMap(entry))
                    return failWith(error, QStringLiteral("Invalid format"));
                error = values.validateNew(entry.toMap());
                if (!error.isEmpty())
                    return false;
            }
            return true;
        });
}

SsoMatchValidator::~SsoMatchValidator() = default;

SsoDefaultRoleValidator::SsoDefaultRoleValidator(ServiceRegistry *registry)
    : EntityValidator(QStringLiteral("Default role"))
{
    // The rule holds the registry as a plain pointer, so the registry must outlive this validator.
    addRule(
        QStringLiteral("default"), true, unsignedInteger & [registry](const QVariant &value, QString &error) {
            return roleExists(existingRoleIds(registry), value, error);
        });
}

SsoDefaultRoleValidator::~SsoDefaultRoleValidator() = default;

SsoNewRoleFunctor::SsoNewRoleFunctor(
    QSharedPointer<SsoMatchValidator> match, QSharedPointer<SsoDefaultRoleValidator> defaultRole)
    : m_match(std::move(match))
    , m_defaultRole(std::move(defaultRole))
{
}

bool SsoNewRoleFunctor::operator()(const QVariant &value, QString &error) const
{
    // Made anew for each call because it carries the chosen option while it runs; the two
    // validators it delegates to are shared between calls.
    SharedRoleValidator validator(m_match, m_defaultRole);
    error = validator.validateNew(isMap(value) ? value.toMap() : QVariantMap());
    return error.isEmpty();
}

} // namespace vek::rest
