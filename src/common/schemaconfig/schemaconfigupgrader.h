#pragma once

#include <QList>
#include <QVariantMap>

namespace vek::schemaconfig {

// The chain of steps that brings a stored policy document forward to the version of the running
// schema. Owns its steps.
class SchemaConfigUpgrader
{
public:
    // One step: turns a whole document of fromVersion() into one of toVersion(), a later version.
    class Upgrader
    {
    public:
        virtual ~Upgrader();
        virtual double fromVersion() const = 0;
        virtual double toVersion() const = 0;
        // May consume the document; "schema-version" of the result is set by the chain.
        virtual QVariantMap upgrade(QVariantMap &&document) = 0;
    };

    // A version change without a content change.
    class EmptyUpgrader : public Upgrader
    {
    public:
        EmptyUpgrader(double fromVersion, double toVersion);
        double fromVersion() const override { return m_fromVersion; }
        double toVersion() const override { return m_toVersion; }
        QVariantMap upgrade(QVariantMap &&document) override;

    private:
        double m_fromVersion;
        double m_toVersion;
    };

    // The order decides between steps with equal source versions: the first one is used.
    explicit SchemaConfigUpgrader(const QList<Upgrader *> &steps);
    ~SchemaConfigUpgrader();

    // The document brought to targetVersion; a document without a readable "schema-version" counts as
    // version 0. Throws vek::Exception when no step leads on; the caller's map is never changed.
    QVariantMap upgrade(double targetVersion, const QVariantMap &document) const;

    // Versions are equal when |a - b| * 1e12 <= min(|a|, |b|); 0 therefore equals only 0.
    static bool versionsEqual(double a, double b);

private:
    Q_DISABLE_COPY(SchemaConfigUpgrader)

    QList<Upgrader *> m_steps;
};

} // namespace vek::schemaconfig
