#pragma once

#include "common/config/configloader.h"

#include <QSettings>
#include <QStringList>

namespace vek::config {

// Checks a configuration source as a whole against lists of required, known and
// further accepted keys, which derived validators fill in their constructors.
class ConfigValidator
{
public:
    ConfigValidator(QSettings *source, SourceKind kind);
    virtual ~ConfigValidator();

    // Throws the first failure found as a configuration exception.
    virtual void validate();

protected:
    QSettings *source() const { return m_source; }
    SourceKind sourceKind() const { return m_kind; }

    void addRequiredKeys(const QStringList &keys) { m_requiredKeys << keys; }
    void addKnownKeys(const QStringList &keys) { m_knownKeys << keys; }
    void addAcceptedKeys(const QStringList &keys) { m_acceptedKeys << keys; }
    // Keys beginning with the prefix pass the unknown-key check.
    void addToleratedPrefix(const QString &prefix) { m_toleratedPrefixes << prefix; }

    void checkRequired(QStringList &keys) const;
    void checkUnknownKeys(const QStringList &keys) const;
    static void checkAllOrNone(const QStringList &keys, const QStringList &group);

private:
    bool isTolerated(const QString &key) const;

    QSettings *m_source;
    SourceKind m_kind;
    QStringList m_requiredKeys;
    QStringList m_knownKeys;
    QStringList m_acceptedKeys;
    QStringList m_toleratedPrefixes;
};

} // namespace vek::config
