#pragma once

#include <QHostAddress>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>

namespace vek::config {

// Which kind of source a QSettings object stands for. Only an INI file can hold
// commented-out keys ("group/#key"); on Linux both kinds are INI files, so the
// kind is told explicitly rather than read from QSettings::format().
enum class SourceKind {
    Registry,
    IniFile,
};

// Whether a key read from a source of that kind is a commented-out line rather than configuration.
bool isCommentedOut(const QString &key, SourceKind kind);

// Typed access to the configuration source. Keeps a settings object of its own on
// the same file, hides commented-out keys in memory and never rewrites the file
// just because it was read.
class ConfigLoader : public QObject
{
    Q_OBJECT

public:
    ConfigLoader(QSettings *source, SourceKind kind);
    ~ConfigLoader() override;

    // Writes pending changes and picks up changes made by others.
    virtual void sync();

    SourceKind sourceKind() const { return m_kind; }

    // Configuration keys, without the commented-out ones.
    QStringList allKeys() const;
    bool contains(const QString &key) const;

    QVariant value(const QString &key) const;
    quint16 port(const QString &key) const;
    QHostAddress address(const QString &key) const;
    bool boolValue(const QString &key, bool defaultValue) const;

protected:
    // Plain read with a default; never throws.
    QVariant setting(const QString &key, const QVariant &defaultValue = QVariant()) const;
    QSettings *settings() const { return m_settings.get(); }
    // Writes one "group/key" into the source file where it stands (or at the head of its group), keeping
    // every other byte, then reads the file again. Throws vek::ConfigException when the file cannot be written.
    void writeInPlace(const QString &key, const QString &value);

private:
    bool isHidden(const QString &key) const;

    SourceKind m_kind;
    std::unique_ptr<QSettings> m_settings;
};

} // namespace vek::config
