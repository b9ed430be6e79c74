/*
 * Builds the pieces that log lines are assembled from: times, fields, message ids and escaped CEF
 * text. A record's time is split into a whole second, whose text is cached between calls, and
 * milliseconds, which are worked out anew for each record. The plain line is measured first and
 * then filled through a raw pointer, while the CEF helpers walk their input once, dropping or
 * escaping single characters.
 */
#include "common/log/logtext.h"

#include "common/log/loglevel.h"

#include <algorithm>
#include <charconv>

namespace Log::text {

namespace {

// Rounds towards negative infinity for a positive divisor, where plain division rounds towards
// zero: -1 by 1000 gives quotient 0 and remainder -1, so the result is -1.
qint64 floorDiv(qint64 value, qint64 divisor)
{
    const qint64 quotient = value / divisor;
    return (value % divisor < 0) ? quotient - 1 : quotient;
}

// value must be within 0 to 99; 7 gives "07".
void appendTwoDigits(QString &out, int value)
{
    out.append(QLatin1Char(char('0' + value / 10)));
    out.append(QLatin1Char(char('0' + value % 10)));
}

// Stays within 0 to 999 for times before 1970 too: -1 lies in second -1, and -1 + 1000 gives 999.
int millisOf(qint64 msecsSinceEpoch)
{
    return int(msecsSinceEpoch - floorDiv(msecsSinceEpoch, 1000) * 1000);
}

// Writes without a bounds check and returns the position behind the text; the caller must have
// made the room.
QChar *put(QChar *to, const QString &text)
{
    return std::copy_n(text.constData(), text.size(), to);
}

QChar *put(QChar *to, QLatin1String text)
{
    for (const char c : text)
        *to++ = QLatin1Char(c);
    return to;
}

QString offsetText(int offsetSeconds)
{
    if (offsetSeconds == 0)
        return QStringLiteral("Z");
    QString text;
    text.append(QLatin1Char(offsetSeconds < 0 ? '-' : '+'));
    // Whole minutes only, with the sign already written: -12600 seconds give 210 minutes and thus
    // "-03:30".
    const int minutes = qAbs(offsetSeconds) / 60;
    appendTwoDigits(text, minutes / 60);
    text.append(QLatin1Char(':'));
    appendTwoDigits(text, minutes % 60);
    return text;
}

} // namespace

TimeText::TimeText(Style style, bool localTime)
    : m_style(style)
    , m_localTime(localTime)
    , m_english(QLocale::English, QLocale::UnitedStates)
{
}

void TimeText::append(QString &out, const LogInfo &info) const
{
    out.append(secondText(info));
    if (hasMillis()) {
        const int millis = millisOf(info.msecsSinceEpoch);
        out.append(QLatin1Char('.'));
        out.append(QLatin1Char(char('0' + millis / 100)));
        appendTwoDigits(out, millis % 100);
    }
}

// The reference points at the cache, so its text changes once a record of another second is asked
// for. The initial m_second lies far below any quotient by 1000, so the first call always fills
// the cache.
const QString &TimeText::secondText(const LogInfo &info) const
{
    const qint64 second = floorDiv(info.msecsSinceEpoch, 1000);
    if (second != m_second) {
        m_text = secondText(info.time());
        m_second = second;
    }
    return m_text;
}

QString TimeText::secondText(const QDateTime &local) const
{
    switch (m_style) {
    case Style::Plain:
        return local.toString(QStringLiteral("yyyy.MM.dd hh:mm:ss"));
    case Style::Syslog: {
        const QDateTime time = m_localTime ? local : local.toUTC();
        return time.toString(QStringLiteral("yyyy-MM-dd'T'hh:mm:ss")) + offsetText(time.offsetFromUtc());
    }
    case Style::Siem:
        return m_english.toString(m_localTime ? local : local.toUTC(), QStringLiteral("MMM dd hh:mm:ss t"));
    }
    return QString();
}

void appendPlainLine(QString &out, const LogInfo &info, const TimeText &time)
{
    // Sized once and filled through a pointer: appended piece by piece, the line cost an output most of
    // its time under a storm.
    const QString label = levelName(info.level);
    const QString &second = time.secondText(info);
    // A quint64 has at most 20 digits, and to_chars writes no terminator.
    char id[24];
    const auto idEnd = std::to_chars(id, id + sizeof id, info.msgid).ptr;
    const QLatin1String idText(id, idEnd - id);
    const QLatin1String labelEnd("] "), timeEnd(": ("), categoryEnd(") "), paramStart(", "), valueStart("='"),
        idStart(" [msgid: ");

    // Must count exactly what is written below, so a changed piece has to change in both places.
    // The 4 is the dot and three digits; the single ones are the two outer brackets and, per
    // field, the closing quote.
    qsizetype size = 1 + label.size() + labelEnd.size() + second.size() + (time.hasMillis() ? 4 : 0) + timeEnd.size()
        + info.category.size() + categoryEnd.size() + info.message.size() + idStart.size() + idText.size() + 1;
    for (const auto &param : info.params)
        size += paramStart.size() + param.first.size() + valueStart.size() + param.second.size() + 1;

    // out may already hold text, which stays in front. data() is taken after resize(), which can
    // move the buffer.
    const qsizetype start = out.size();
    out.resize(start + size);
    QChar *to = out.data() + start;
    *to++ = QLatin1Char('[');
    to = put(to, label);
    to = put(to, labelEnd);
    to = put(to, second);
    if (time.hasMillis()) {
        const int millis = millisOf(info.msecsSinceEpoch);
        *to++ = QLatin1Char('.');
        *to++ = QLatin1Char(char('0' + millis / 100));
        *to++ = QLatin1Char(char('0' + millis / 10 % 10));
        *to++ = QLatin1Char(char('0' + millis % 10));
    }
    to = put(to, timeEnd);
    to = put(to, info.category);
    to = put(to, categoryEnd);
    to = put(to, info.message);
    for (const auto &param : info.params) {
        to = put(to, paramStart);
        to = put(to, param.first);
        to = put(to, valueStart);
        to = put(to, param.second);
        *to++ = QLatin1Char('\'');
    }
    to = put(to, idStart);
    to = put(to, idText);
    *to++ = QLatin1Char(']');
    Q_ASSERT(to == out.constData() + out.size());
}

void appendParams(QString &out, const LogInfo &info)
{
    for (const auto &param : info.params) {
        out.append(QLatin1String(", "));
        out.append(param.first);
        out.append(QLatin1String("='"));
        out.append(param.second);
        out.append(QLatin1Char('\''));
    }
}

void appendMsgId(QString &out, quint64 msgid)
{
    out.append(QLatin1String(" [msgid: "));
    out.append(QString::number(msgid));
    out.append(QLatin1Char(']'));
}

void replaceLineFeeds(QString &line)
{
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
}

// The backslash goes in front of the character it escapes: "a|b" becomes "a\|b".
QString cefHeader(const QString &text)
{
    QString out;
    out.reserve(text.size() + 8);
    for (const QChar c : text) {
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n'))
            continue;
        if (c == QLatin1Char('\\') || c == QLatin1Char('|'))
            out.append(QLatin1Char('\\'));
        out.append(c);
    }
    return out;
}

void appendCefKey(QString &out, const QString &key)
{
    for (const QChar c : key) {
        switch (c.unicode()) {
        case '\\':
        case '=':
        case ' ':
        case '\t':
        case '\r':
        case '\n':
            // Goes on with the next character of the key, so "src ip=" comes out as "srcip".
            continue;
        default:
            out.append(c);
        }
    }
}

// Works in one pass over the input, so that backslashes added here are not escaped again: "a=b"
// becomes "a\=b".
void appendCefValue(QString &out, const QString &value)
{
    for (const QChar c : value) {
        switch (c.unicode()) {
        case '\\':
            out.append(QLatin1String("\\\\"));
            break;
        case '=':
            out.append(QLatin1String("\\="));
            break;
        case '\n':
            out.append(QLatin1String("\\n"));
            break;
        case '\r':
            out.append(QLatin1String("\\r"));
            break;
        default:
            out.append(c);
        }
    }
}

// True for an empty text as well.
bool isBlank(const QString &text)
{
    for (const QChar c : text) {
        if (!c.isSpace())
            return false;
    }
    return true;
}

} // namespace Log::text
