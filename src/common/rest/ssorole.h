#pragma once

#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

namespace vek::rest {

// Where a single sign-on directory's users get their roles from: read from the directory's role section
// once, then asked for each signed-in identity. Only read after configure(), so threads may share one.
class SsoRole
{
public:
    explicit SsoRole(bool modifiable);
    virtual ~SsoRole();

    // The role section's "details"; false when they do not fit the source.
    virtual bool configure(const QVariant &details) = 0;
    virtual QVariantList roleIds(const QVariantMap &identity) const = 0;

    // Whether an administrator may change the roles a user got from this source.
    bool isModifiable() const { return m_modifiable; }

private:
    bool m_modifiable;
};

// Role mapping: per identity attribute, patterns with the role ids they grant. The first attribute with a
// matching pattern decides; role ids of several attributes are never combined.
class SsoRoleMatcher : public SsoRole
{
public:
    struct Condition
    {
        QRegularExpression expression;
        QVariantList roleIds;
    };

    struct Rule
    {
        ~Rule();

        QString key;
        QList<Condition *> conditions;
    };

    SsoRoleMatcher();
    ~SsoRoleMatcher() override;

    // A list of {"key", "values": [{"condition", "role_ids"}]}; an empty one keeps the rules.
    bool configure(const QVariant &details) override;
    QVariantList roleIds(const QVariantMap &identity) const override;

    void clearRules();

private:
    Q_DISABLE_COPY(SsoRoleMatcher)

    QList<Rule *> m_rules;
};

// One role for every user: {"default": role id}.
class SsoDefaultRole : public SsoRole
{
public:
    SsoDefaultRole();

    bool configure(const QVariant &details) override;
    QVariantList roleIds(const QVariantMap &identity) const override;

private:
    int m_roleId = 0;
};

} // namespace vek::rest
