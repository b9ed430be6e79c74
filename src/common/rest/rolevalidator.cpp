/*
 * Defines what a role body must look like, with the permitted rights categories supplied by the
 * caller.
 */
#include "common/rest/rolevalidator.h"

#include "common/rest/rights.h"

namespace vek::rest {

namespace {

EntityValidator::Rule rightsRule(const QList<QString> &categories)
{
    // The categories are captured by value, because the rule runs long after the constructor's
    // argument may be gone.
    return [categories](const QVariant &value, QString &) {
        if (!value.canConvert<QVariantMap>())
            return false;
        const QVariantMap rights = value.toMap();
        for (auto it = rights.cbegin(); it != rights.cend(); ++it) {
            // One unknown category or level refuses the whole object: {"scans":["read","admin"]}
            // fails on "admin" even when "scans" is known. An empty object, or a category with an
            // empty list, passes this rule.
            if (!categories.contains(it.key()) || !it.value().canConvert<QStringList>())
                return false;
            const QStringList levels = it.value().toStringList();
            for (const QString &level : levels) {
                if (!restRightsVocabulary().contains(level))
                    return false;
            }
        }
        return true;
    };
}

} // namespace

RoleValidator::RoleValidator(const QList<QString> &rightCategories)
    : EntityValidator(QStringLiteral("Role"))
{
    addRule(QStringLiteral("name"), true, nonEmptyString);
    addRule(QStringLiteral("display_name"), true, nonEmptyString);
    addRule(QStringLiteral("rights"), true, isObject & rightsRule(rightCategories));
}

} // namespace vek::rest
