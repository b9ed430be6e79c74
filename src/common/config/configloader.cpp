/*
 * Gives typed access to a QSettings object that the loader opens for itself on the source's file,
 * leaving out keys that count as commented out. setting() answers a hidden or absent key with a
 * default, whereas value() throws, and port() and address() build on value(). writeInPlace() goes
 * round QSettings: it edits the file's text through withValue() and then opens a new settings
 * object, so later reads see the change.
 */
#include "common/config/configloader.h"

#include "common/base/exception.h"

#include <QFile>
#include <QMetaType>
#include <QSaveFile>

namespace vek::config {

namespace {

const QString CommentedKeyMarker = QStringLiteral("/#");

// A value as an INI reader takes it back: plain when that is unambiguous, else quoted and escaped.
QByteArray iniValue(const QString &value)
{
    static const QString plain = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-@:/");
    bool quote = value.isEmpty();
    for (const QChar ch : value)
        quote = quote || !plain.contains(ch);
    if (!quote)
        return value.toUtf8();
    QByteArray text = value.toUtf8();
    // Backslashes are doubled first; in the other order, those added before the quotes would be
    // doubled as well. The value a"b\c becomes "a\"b\\c".
    text.replace('\\', "\\\\").replace('"', "\\\"");
    return '"' + text + '"';
}

// The INI text with "group/key" set to value; everything else is kept byte for byte.
QByteArray withValue(const QByteArray &text, const QString &fullKey, const QString &value)
{
    // "logger/syslog" splits into group "logger" and key "syslog". Without a slash the index is
    // -1, so mid(0) keeps the whole key, and the group is General, where QSettings stores
    // ungrouped keys in an INI file.
    const qsizetype slash = fullKey.indexOf(QLatin1Char('/'));
    const QByteArray group = slash < 0 ? QByteArray("General") : fullKey.left(slash).toUtf8();
    const QByteArray key = fullKey.mid(slash + 1).toUtf8();
    const QByteArray eol = text.contains("\r\n") ? QByteArray("\r\n") : QByteArray("\n");
    const QByteArray line = key + '=' + iniValue(value);

    // In a file with CRLF endings each piece keeps its '\r', so joining with '\n' restores
    // untouched lines exactly.
    QList<QByteArray> lines = text.split('\n');
    QByteArray section;
    qsizetype header = -1;
    bool replaced = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray trimmed = lines.at(i).trimmed();
        if (trimmed.startsWith('[') && trimmed.contains(']')) {
            section = trimmed.mid(1, trimmed.indexOf(']') - 1).trimmed();
            if (section == group && header < 0)
                header = i;
            continue;
        }
        const qsizetype equals = trimmed.indexOf('=');
        // The search goes on after a match, so duplicates of the key in this group all get the new
        // value. A "#key" line does not match, as the '#' is part of the compared name.
        if (section != group || trimmed.startsWith(';') || equals < 0 || trimmed.left(equals).trimmed() != key)
            continue;
        const bool carriageReturn = lines.at(i).endsWith('\r');
        lines[i] = line + (carriageReturn ? "\r" : "");
        replaced = true;
    }
    if (replaced)
        return lines.join('\n');
    if (header >= 0) {
        lines.insert(header + 1, line + (eol.size() == 2 ? "\r" : ""));
        return lines.join('\n');
    }
    QByteArray result = text;
    // Without this line end, the new group header would be glued to the last line of the file.
    if (!result.isEmpty() && !result.endsWith('\n'))
        result += eol;
    return result + '[' + group + ']' + eol + line + eol;
}

} // namespace

bool isCommentedOut(const QString &key, SourceKind kind)
{
    // The working directory's file hides only "group/#key"; in the system file a "#" line is a comment
    // wherever it stands, as an administrator editing an INI file expects (";" lines never reach us).
    if (key.contains(CommentedKeyMarker))
        return true;
    return kind == SourceKind::Registry && key.startsWith(QLatin1Char('#'));
}

// The source is used only for its file name and format; the pointer is not kept.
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
    return isCommentedOut(key, m_kind);
}

void ConfigLoader::writeInPlace(const QString &key, const QString &value)
{
    // QSettings would rewrite the whole file: sorted, without its comments, "#key" turned into "%23key".
    const QString path = m_settings->fileName();
    // Stays empty when the file does not exist yet, so the new file holds just this group and key.
    QByteArray text;
    QFile current(path);
    if (current.exists()) {
        if (!current.open(QIODevice::ReadOnly))
            throw ConfigException(QStringLiteral("Can't write config to %1").arg(path));
        text = current.readAll();
        current.close();
    }
    // QSaveFile writes a temporary file and puts it in place on commit(), so a failed write keeps
    // the old content. The fallback writes directly where no temporary file can be created, and
    // then that guarantee is lost.
    QSaveFile file(path);
    file.setDirectWriteFallback(true);
    const QByteArray updated = withValue(text, key, value);
    if (!file.open(QIODevice::WriteOnly) || file.write(updated) != updated.size() || !file.commit())
        throw ConfigException(QStringLiteral("Can't write config to %1").arg(path));
    // Pointers obtained earlier from settings() are invalid from here on.
    m_settings = std::make_unique<QSettings>(path, m_settings->format());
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
    // An empty text is not null and is returned as a value.
    if (result.isNull())
        throw InvalidValueException(QStringLiteral("The following key '%1' exists, but has no value").arg(key));
    return result;
}

quint16 ConfigLoader::port(const QString &key) const
{
    bool ok = false;
    const int number = value(key).toInt(&ok);
    // The range check keeps the cast lossless: 65536 would otherwise wrap to 0. Port 0 is refused
    // too.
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
    // setAddress() only parses numeric addresses and looks up no names, so "localhost" ends in the
    // exception.
    if (result.setAddress(text))
        return result;
    throw InvalidValueException(QStringLiteral("Invalid address: %1").arg(setting(key).toString()));
}

bool ConfigLoader::boolValue(const QString &key, bool defaultValue) const
{
    // The default takes the same path as a stored value: false becomes the text "false" and is
    // matched below.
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
