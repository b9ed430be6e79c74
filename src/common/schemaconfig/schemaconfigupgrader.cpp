/*
 * Brings a document to a target version by walking a chain of steps, each picked by the version
 * the document has reached. The version is read once, then follows the steps' own numbers and is
 * written into the result after each. A step may overshoot: with 1 to 2 and 2 to 4 and a target of
 * 3, the walk reaches 4 and throws unless another step starts there.
 */
#include "common/schemaconfig/schemaconfigupgrader.h"

#include "common/base/exception.h"
#include "common/schemaconfig/enginecommon.h"

#include <QtGlobal>

#include <algorithm>
#include <cmath>

namespace vek::schemaconfig {

SchemaConfigUpgrader::Upgrader::~Upgrader() = default;

SchemaConfigUpgrader::EmptyUpgrader::EmptyUpgrader(double fromVersion, double toVersion)
    : m_fromVersion(fromVersion)
    , m_toVersion(toVersion)
{
}

QVariantMap SchemaConfigUpgrader::EmptyUpgrader::upgrade(QVariantMap &&document)
{
    return std::move(document);
}

SchemaConfigUpgrader::SchemaConfigUpgrader(const QList<Upgrader *> &steps)
    : m_steps(steps)
{
}

SchemaConfigUpgrader::~SchemaConfigUpgrader()
{
    qDeleteAll(m_steps);
}

bool SchemaConfigUpgrader::versionsEqual(double a, double b)
{
    // The tolerance is relative and absorbs rounding: 0.1 + 0.2 and 0.3 differ by about 5.6e-17,
    // which times 1e12 is far below 0.3, so they are equal.
    return std::fabs(a - b) * 1e12 <= std::min(std::fabs(a), std::fabs(b));
}

QVariantMap SchemaConfigUpgrader::upgrade(double targetVersion, const QVariantMap &document) const
{
    QVariantMap result = document;
    double current = result.value(KeySchemaVersion).toDouble();
    while (!versionsEqual(current, targetVersion)) {
        const auto step = std::find_if(m_steps.cbegin(), m_steps.cend(),
            [current](const Upgrader *candidate) { return versionsEqual(candidate->fromVersion(), current); });
        if (step == m_steps.cend())
            throw Exception(QStringLiteral("No upgrader available for version %1").arg(current));
        const double next = (*step)->toVersion();
        // A step that does not move forward would repeat for ever.
        if (!(next > current) || versionsEqual(next, current))
            throw Exception(QStringLiteral("Upgrader for version %1 does not advance the version").arg(current));
        // The step gets a temporary copy that it may consume.
        result = (*step)->upgrade(QVariantMap(result));
        result.insert(KeySchemaVersion, next);
        current = next;
    }
    return result;
}

} // namespace vek::schemaconfig
