/*
 * Checks a settings source by striking keys off its full list. validate() lets checkRequired()
 * remove the required keys, removes the known and accepted ones, and hands the rest to
 * checkUnknownKeys(), which throws if one is not tolerated. checkAllOrNone() stays outside that
 * path, so a derived validator calls it itself.
 */
#include "common/config/configvalidator.h"

#include "common/base/exception.h"

#include <utility>

namespace vek::config {

ConfigValidator::ConfigValidator(QSettings *source, SourceKind kind)
    : m_source(source)
    , m_kind(kind)
{
}

ConfigValidator::~ConfigValidator() = default;

void ConfigValidator::validate()
{
    QStringList keys = m_source->allKeys();
    checkRequired(keys);
    for (const QString &key : std::as_const(m_knownKeys))
        keys.removeAll(key);
    for (const QString &key : std::as_const(m_acceptedKeys))
        keys.removeAll(key);
    checkUnknownKeys(keys);
}

void ConfigValidator::checkRequired(QStringList &keys) const
{
    for (const QString &key : m_requiredKeys) {
        if (!keys.contains(key))
            throw MissingKeyException(QStringLiteral("Required key missing from config: %1").arg(key));
        keys.removeAll(key);
    }
}

bool ConfigValidator::isTolerated(const QString &key) const
{
    // Commented-out lines are not configuration.
    if (isCommentedOut(key, m_kind))
        return true;
    for (const QString &prefix : m_toleratedPrefixes) {
        if (key.startsWith(prefix))
            return true;
    }
    return false;
}

void ConfigValidator::checkUnknownKeys(const QStringList &keys) const
{
    QStringList unknown;
    for (const QString &key : keys) {
        if (!isTolerated(key))
            unknown << key;
    }
    if (unknown.isEmpty())
        return;
    // For an INI file the message names the first unknown key alone. The exception still carries
    // the whole list, which lets CoreConfigValidator name them all.
    const QString named = m_kind == SourceKind::IniFile ? unknown.first() : unknown.join(QLatin1Char(','));
    throw UnknownKeyException(QStringLiteral("Unknown keys in config: %1").arg(named), unknown);
}

void ConfigValidator::checkAllOrNone(const QStringList &keys, const QStringList &group)
{
    if (group.isEmpty())
        return;
    // The first member sets what the others must match: with only global/port set, global/address
    // gives false, global/port then differs and the check throws.
    const bool firstPresent = keys.contains(group.first());
    for (const QString &key : group) {
        if (keys.contains(key) != firstPresent)
            throw MissingKeyException(
                QStringLiteral("All or none of '%1' must be set!").arg(group.join(QStringLiteral(", "))));
    }
}

} // namespace vek::config
