#pragma once

#include "common/log/loginfo.h"

#include <QLocale>
#include <QString>

#include <limits>

// Text pieces shared by the formatters; not part of the library's interface.
namespace Log::text {

// The time of a record in one of the formats the lines use. The text of the last second is kept, since
// a formatter sees many records per second and converting to local time is the costly part. A
// formatter and its cache are used by one output thread only.
class TimeText
{
public:
    enum class Style {
        Plain, // "yyyy.MM.dd hh:mm:ss.zzz", local time
        Syslog, // ISO 8601 to the second with "Z" or the offset, such as 2024-05-01T09:03:04+02:00
        Siem, // "MMM dd hh:mm:ss t" in English
    };

    TimeText(Style style, bool localTime);

    void append(QString &out, const LogInfo &info) const;
    // The text of the record's second, without the milliseconds.
    const QString &secondText(const LogInfo &info) const;
    // Whether append() writes ".zzz" behind the second.
    bool hasMillis() const { return m_style == Style::Plain; }

private:
    QString secondText(const QDateTime &time) const;

    const Style m_style;
    const bool m_localTime;
    const QLocale m_english;
    mutable qint64 m_second = std::numeric_limits<qint64>::min();
    mutable QString m_text;
};

// "[label] time: (category) message, k='v'... [msgid: id]" as the plain formats write it.
void appendPlainLine(QString &out, const LogInfo &info, const TimeText &time);
void appendParams(QString &out, const LogInfo &info);
void appendMsgId(QString &out, quint64 msgid);

// One line for a line-oriented sink: every line feed becomes a blank.
void replaceLineFeeds(QString &line);

// CEF escaping. Header fields lose carriage returns and line feeds and escape "\" and "|"; extension
// keys lose the characters that would end them; extension values escape "\" and "=" and write line
// feeds and carriage returns as "\n" and "\r", so that one record stays one line.
QString cefHeader(const QString &text);
void appendCefKey(QString &out, const QString &key);
void appendCefValue(QString &out, const QString &value);
bool isBlank(const QString &text);

} // namespace Log::text
