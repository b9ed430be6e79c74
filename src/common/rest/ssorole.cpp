/*
 * Turns a directory's role section into role ids for an identity, either by matching attribute
 * values against patterns or by giving one fixed role. configure parses the section into rules or
 * a single id, and roleIds then reads that state without changing it. The matcher owns its rules
 * through raw pointers and each rule owns its conditions, so deleting a rule deletes its patterns
 * too.
 */
#include "common/rest/ssorole.h"

namespace vek::rest {

SsoRole::SsoRole(bool modifiable)
    : m_modifiable(modifiable)
{
}

SsoRole::~SsoRole() = default;

SsoRoleMatcher::Rule::~Rule()
{
    qDeleteAll(conditions);
}

SsoRoleMatcher::SsoRoleMatcher()
    : SsoRole(false)
{
}

SsoRoleMatcher::~SsoRoleMatcher()
{
    clearRules();
}

void SsoRoleMatcher::clearRules()
{
    qDeleteAll(m_rules);
    // qDeleteAll leaves dangling pointers in the list, so it has to be emptied before anything
    // reads it again.
    m_rules.clear();
}

bool SsoRoleMatcher::configure(const QVariant &details)
{
    const QVariantList entries = details.toList();
    if (entries.isEmpty())
        return false;
    // Without this, rules from an earlier configure would stay in front and be asked first.
    clearRules();
    for (const QVariant &entry : entries) {
        const QVariantMap mapping = entry.toMap();
        auto rule = new Rule;
        rule->key = mapping.value(QStringLiteral("key")).toString();
        const QVariantList values = mapping.value(QStringLiteral("values")).toList();
        for (const QVariant &value : values) {
            const QVariantMap match = value.toMap();
            // Whatever "type" says, the condition is a pattern; one that does not compile never matches.
            auto condition = new Condition { QRegularExpression(match.value(QStringLiteral("condition")).toString()),
                match.value(QStringLiteral("role_ids")).toList() };
            // Compiled now, so that the threads matching later only read it.
            condition->expression.optimize();
            rule->conditions.append(condition);
        }
        m_rules.append(rule);
    }
    return true;
}

QVariantList SsoRoleMatcher::roleIds(const QVariantMap &identity) const
{
    QVariantList result;
    for (const Rule *rule : m_rules) {
        const auto attribute = identity.constFind(rule->key);
        if (attribute == identity.constEnd())
            continue;
        const QString value = attribute->toString();
        result.clear();
        // Patterns are not anchored: "admin" also matches the value "sysadmins". The first hit in
        // list order ends the search within this rule.
        for (const Condition *condition : rule->conditions) {
            // An invalid pattern is skipped rather than matched, which would only warn on every sign-in.
            if (condition->expression.isValid() && condition->expression.match(value).hasMatch()) {
                result = condition->roleIds;
                break;
            }
        }
        // A rule without a hit, or whose hit grants no ids, passes the identity on to the next
        // rule.
        if (!result.isEmpty())
            break;
    }
    return result;
}

SsoDefaultRole::SsoDefaultRole()
    : SsoRole(true)
{
}

bool SsoDefaultRole::configure(const QVariant &details)
{
    const QVariantMap map = details.toMap();
    if (map.isEmpty())
        return false;
    m_roleId = map.value(QStringLiteral("default")).toInt();
    return true;
}

QVariantList SsoDefaultRole::roleIds(const QVariantMap &) const
{
    return { m_roleId };
}

} // namespace vek::rest
