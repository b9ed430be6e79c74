#include "common/config/configloader.h"

#include "common/base/exception.h"

#include <QMetaType>

namespace vek::config {

namespace {

const QString CommentedKeyMarker = QStringLiteral("/#");

} // namespace

ConfigLoader::ConfigLoader(QSettings *source, SourceKind kind)
    : m_kind(kind)
    , m_settings(std::make_unique<QSettings>(source->fileName(), source->format()))
{
}

ConfigLoader::~ConfigLoader() = default;

void ConfigLoader::sync()
{
    m_settings->sync();
}

bool ConfigLoader::isHidden(const QString &key) const
{
    // Filtered here instead of removed through QSettings, which would write the
    // administrator's file back without those lines.
    return m_kind == SourceKind::IniFile && key.contains(CommentedKeyMarker);
}

QStringList ConfigLoader::allKeys() const
{
    QStringList keys = m_settings->allKeys();
    keys.removeIf([this](const QString &key) { return isHidden(key); });
    return keys;
}

bool ConfigLoader::contains(const QString &key) const
{
    return !isHidden(key) && m_settings->contains(key);
}

QVariant ConfigLoader::setting(const QString &key, const QVariant &defaultValue) const
{
    if (isHidden(key))
        return defaultValue;
    return m_settings->value(key, defaultValue);
}

QVariant ConfigLoader::value(const QString &key) const
{
    if (!contains(key))
        throw MissingKeyException(
            QStringLiteral("Trying to access the following key '%1', but it does not exist").arg(key));
    const QVariant result = m_settings->value(key);
    if (result.isNull())
        throw InvalidValueException(QStringLiteral("The following key '%1' exists, but has no value").arg(key));
    return result;
}

quint16 ConfigLoader::port(const QString &key) const
{
    bool ok = false;
    const int number = value(key).toInt(&ok);
    if (ok && number >= 1 && number <= 65535)
        return static_cast<quint16>(number);
    throw InvalidValueException(QStringLiteral("Invalid port value: %1").arg(setting(key).toString()));
}

QHostAddress ConfigLoader::address(const QString &key) const
{
    QHostAddress result(QHostAddress::Any);
    const QString text = value(key).toString();
    if (text == QLatin1String("*"))
        return result;
    if (result.setAddress(text))
        return result;
    throw InvalidValueException(QStringLiteral("Invalid address: %1").arg(setting(key).toString()));
}

bool ConfigLoader::boolValue(const QString &key, bool defaultValue) const
{
    const QVariant raw = setting(key, QVariant(defaultValue));
    if (QMetaType::canConvert(raw.metaType(), QMetaType::fromType<QString>())) {
        const QString text = raw.toString();
        if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 || text == QLatin1String("1"))
            return true;
        if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0 || text == QLatin1String("0"))
            return false;
    }
    throw InvalidValueException(QStringLiteral("Invalid value for \"%1\": \"%2\"").arg(key, raw.toString()));
}

} // namespace vek::config
