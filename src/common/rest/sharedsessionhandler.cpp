#include "common/rest/sharedsessionhandler.h"

#include "common/base/commonfunctions.h"
#include "common/base/exception.h"
#include "common/base/extensionmanager.h"
#include "common/log/log.h"
#include "common/rest/userfeature.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <exception>
#include <iterator>

namespace vek::rest {

namespace {

constexpr char Category[] = "common.rest.shared_session";
const QString KeyPrefix = QStringLiteral("session_id:");
const QString Masked = QStringLiteral("***");

QString maskedKey(const QVariant &key)
{
    return key.toString().startsWith(KeyPrefix) ? KeyPrefix + Masked : Masked;
}

// Requests and replies carry the session record or its token, and the key holds the session id, which is
// the caller's credential: none of them reaches a log.
QVariantMap masked(QVariantMap map)
{
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (it.key() == QLatin1String("value") || it.key() == QLatin1String("results")
            || it.key() == QLatin1String("if_token"))
            it.value() = Masked;
        else if (it.key() == QLatin1String("key"))
            it.value() = maskedKey(it.value());
        else if (it.key() == QLatin1String("keys")) {
            QVariantList keys = it.value().toList();
            for (QVariant &key : keys)
                key = maskedKey(key);
            it.value() = keys;
        } else if (it.value().typeId() == QMetaType::QVariantMap)
            it.value() = masked(it.value().toMap());
    }
    return map;
}

QString printed(const QVariantMap &map)
{
    QString text;
    QDebug(&text) << masked(map);
    return text.trimmed();
}

} // namespace

namespace {

// What comes before each member's value in the record text, in the order the writer puts them.
namespace Before {
constexpr QStringView Token(u"{\"token\":");
constexpr QStringView UserId(u",\"user_id\":");
constexpr QStringView SourceIp(u",\"source_ip\":");
constexpr QStringView LastLogin(u",\"last_login_point\":");
constexpr QStringView LastUsed(u",\"last_used_point\":");
constexpr QStringView LastPasswordChange(u",\"last_pw_changed_point\":");
constexpr QStringView AbsoluteTimeout(u",\"absolute_timeout\":");
} // namespace Before

// Everything but the two texts: the member names, the closing brace and five numbers of up to 20 digits.
constexpr qsizetype FixedMaxSize = Before::Token.size() + Before::UserId.size() + Before::SourceIp.size()
    + Before::LastLogin.size() + Before::LastUsed.size() + Before::LastPasswordChange.size()
    + Before::AbsoluteTimeout.size() + 1 + 5 * 20;

bool needsEscape(QChar c)
{
    return c == QLatin1Char('"') || c == QLatin1Char('\\') || c.unicode() < 0x20;
}

// The length of a JSON string with its quotes and escapes.
qsizetype escapedSize(const QString &text)
{
    qsizetype size = text.size() + 2;
    for (const QChar c : text) {
        if (needsEscape(c))
            size += c.unicode() < 0x20 ? 5 : 1;
    }
    return size;
}

// Writes the record text into one string sized beforehand: the generic JSON writer, and even appending
// piece by piece, cost a check several times the cache's own time.
class RecordWriter
{
public:
    explicit RecordWriter(qsizetype maxSize)
        : m_text(maxSize, Qt::Uninitialized)
        , m_at(m_text.data())
    {
    }

    void put(QStringView text) { m_at = std::copy(text.begin(), text.end(), m_at); }
    void put(char16_t c) { *m_at++ = QChar(c); }
    // A JSON string: quotes, backslashes and control characters escaped.
    void string(const QString &text)
    {
        put(u'"');
        for (const QChar c : text) {
            if (!needsEscape(c)) {
                *m_at++ = c;
            } else if (c.unicode() >= 0x20) {
                put(u'\\');
                *m_at++ = c;
            } else {
                put(u"\\u00");
                put(hexDigit(c.unicode() >> 4));
                put(hexDigit(c.unicode() & 0xf));
            }
        }
        put(u'"');
    }
    // The decimal digits as QString::number writes them.
    void number(quint64 value)
    {
        char16_t digits[20];
        char16_t *first = std::end(digits);
        do {
            *--first = char16_t(u'0' + value % 10);
            value /= 10;
        } while (value != 0);
        put(QStringView(first, std::end(digits)));
    }
    QString take()
    {
        m_text.truncate(m_at - m_text.constData());
        return std::move(m_text);
    }

private:
    static char16_t hexDigit(int value) { return char16_t(value < 10 ? u'0' + value : u'a' + value - 10); }

    QString m_text;
    QChar *m_at;
};

// Reads the text toJson writes, member by member in its order; any other form stops the reader.
class WrittenJsonReader
{
public:
    explicit WrittenJsonReader(const QString &text)
        : m_at(text.constData())
        , m_end(m_at + text.size())
    {
    }

    bool literal(QStringView expected)
    {
        if (m_end - m_at < expected.size() || QStringView(m_at, expected.size()) != expected)
            return false;
        m_at += expected.size();
        return true;
    }
    // Printable ASCII without quote or backslash, so that no escape and no encoding can change it.
    bool text(QString &out)
    {
        if (!literal(u"\""))
            return false;
        const QChar *first = m_at;
        while (m_at != m_end && m_at->unicode() >= 0x20 && m_at->unicode() < 0x7f && *m_at != QLatin1Char('"')
            && *m_at != QLatin1Char('\\'))
            ++m_at;
        if (m_at == m_end || *m_at != QLatin1Char('"'))
            return false;
        out = QString(first, m_at - first);
        ++m_at;
        return true;
    }
    // Up to 18 digits always fit a JSON integer that reads back exactly; no sign, no leading zero.
    bool number(quint64 &out)
    {
        const QChar *first = m_at;
        quint64 value = 0;
        while (m_at != m_end && m_at->unicode() >= u'0' && m_at->unicode() <= u'9') {
            value = value * 10 + (m_at->unicode() - u'0');
            ++m_at;
            if (m_at - first > 18)
                return false;
        }
        if (m_at == first || (m_at - first > 1 && first->unicode() == u'0'))
            return false;
        out = value;
        return true;
    }
    bool atEnd() const { return m_at == m_end; }

private:
    const QChar *m_at;
    const QChar *m_end;
};

} // namespace

QString SharedSessionRecord::toJson() const
{
    RecordWriter out(FixedMaxSize + escapedSize(token) + escapedSize(source_ip));
    out.put(Before::Token);
    out.string(token);
    out.put(Before::UserId);
    out.number(user_id);
    out.put(Before::SourceIp);
    out.string(source_ip);
    out.put(Before::LastLogin);
    out.number(last_login_point);
    out.put(Before::LastUsed);
    out.number(last_used_point);
    out.put(Before::LastPasswordChange);
    out.number(last_pw_changed_point);
    out.put(Before::AbsoluteTimeout);
    out.number(absolute_timeout);
    out.put(u'}');
    return out.take();
}

std::optional<SharedSessionRecord> SharedSessionRecord::fromWrittenJson(const QString &text)
{
    SharedSessionRecord record;
    WrittenJsonReader reader(text);
    if (reader.literal(Before::Token) && reader.text(record.token) && reader.literal(Before::UserId)
        && reader.number(record.user_id) && reader.literal(Before::SourceIp) && reader.text(record.source_ip)
        && reader.literal(Before::LastLogin) && reader.number(record.last_login_point)
        && reader.literal(Before::LastUsed) && reader.number(record.last_used_point)
        && reader.literal(Before::LastPasswordChange) && reader.number(record.last_pw_changed_point)
        && reader.literal(Before::AbsoluteTimeout) && reader.number(record.absolute_timeout) && reader.literal(u"}")
        && reader.atEnd())
        return record;
    return std::nullopt;
}

// Our own records take the short way: the generic parse was a quarter of a check's time.
std::optional<SharedSessionRecord> SharedSessionRecord::fromJson(const QString &text)
{
    if (std::optional<SharedSessionRecord> written = fromWrittenJson(text))
        return written;
    const QJsonObject object = QJsonDocument::fromJson(text.toUtf8()).object();
    if (object.isEmpty())
        return std::nullopt;
    const auto number = [&object](const char *name) { return quint64(object.value(QLatin1String(name)).toInteger()); };
    SharedSessionRecord record;
    record.token = object.value(QStringLiteral("token")).toString();
    record.source_ip = object.value(QStringLiteral("source_ip")).toString();
    record.user_id = number("user_id");
    record.last_login_point = number("last_login_point");
    record.last_used_point = number("last_used_point");
    record.last_pw_changed_point = number("last_pw_changed_point");
    record.absolute_timeout = number("absolute_timeout");
    return record;
}

bool SharedSessionRecord::isPresent() const
{
    return !token.isEmpty() && !source_ip.isEmpty() && user_id != 0 && last_login_point != 0 && last_used_point != 0;
}

SharedSessionHandler::SharedSessionHandler(
    UserFeature *userFeature, Extension::ExtensionManager *extensions, const Clock *clock)
    : BaseSessionHandler(userFeature)
    , m_extensions(extensions)
    , m_clock(clock)
{
}

QString SharedSessionHandler::cacheKey(const QString &sessionId)
{
    return KeyPrefix + sessionId;
}

qint64 SharedSessionHandler::nowMs() const
{
    if (m_clock == Clock::system())
        return QDateTime::currentMSecsSinceEpoch();
    return m_clock->now().toMSecsSinceEpoch();
}

bool SharedSessionHandler::invokeSharedCache(
    const QVariantMap &input, int mid, QVariantMap &output, QString &error) const
{
    const QVariantMap request { { QStringLiteral("module"), QStringLiteral("cshrd") }, { QStringLiteral("mid"), mid },
        { QStringLiteral("input"), input } };
    QVariantMap reply;
    const auto failed = [&](int msgid, const QString &reason) {
        error = QStringLiteral("exception %1").arg(reason);
        VEK_LOG_DEBUG(msgid, Category, "Failed to invoke extension", { "reason", reason },
            { "mid", QString::number(mid) }, { "input", printed(request) }, { "output", printed(reply) });
        return false;
    };
    try {
        if (!m_extensions)
            throw Exception(QStringLiteral("No extension manager"));
        m_extensions->invoke(request, &reply);
    } catch (const Exception &e) {
        return failed(5102, e.message());
    } catch (const std::exception &e) {
        return failed(5103, QString::fromLocal8Bit(e.what()));
    } catch (...) {
        error = QStringLiteral("UNKNOW exception");
        VEK_LOG_DEBUG(5104, Category, "Failed to invoke extension", { "reason", "UNKNOW" },
            { "mid", QString::number(mid) }, { "input", printed(request) }, { "output", printed(reply) });
        return false;
    }
    // The whole integer: a code below -32768 is still a failure.
    const qint64 rc = reply.value(QStringLiteral("rc")).toLongLong();
    if (rc < 0) {
        error = reply.value(QStringLiteral("error")).toString();
        VEK_LOG_ERROR(5101, Category, "Invoke failed", { "mid", QString::number(mid) }, { "rc", QString::number(rc) },
            { "error", error }, { "out", printed(reply) });
        return false;
    }
    output = reply.value(QStringLiteral("output")).toMap();
    return true;
}

bool SharedSessionHandler::fetchSession(
    const QString &key, bool &present, SharedSessionRecord &record, QString &error) const
{
    QVariantMap output;
    if (!invokeSharedCache({ { QStringLiteral("key"), key } }, FetchMid, output, error))
        return false;
    present = output.value(QStringLiteral("exited")).toBool();
    if (!present)
        return true;
    std::optional<SharedSessionRecord> read
        = SharedSessionRecord::fromJson(output.value(QStringLiteral("results")).toString());
    present = read && read->isPresent();
    if (read)
        record = std::move(*read);
    return true;
}

bool SharedSessionHandler::deleteSession(const QString &key, bool &deleted, QString &error) const
{
    QVariantMap output;
    deleted = false;
    if (!invokeSharedCache({ { QStringLiteral("keys"), QVariantList { key } } }, DeleteMid, output, error))
        return false;
    deleted = output.value(QStringLiteral("results")).toLongLong() > 0;
    return true;
}

bool SharedSessionHandler::storeSession(
    const QString &key, const SharedSessionRecord &record, QString &error, bool refresh, bool *stored) const
{
    qint64 ttlMs;
    if (!refresh)
        ttlMs = record.absolute_timeout != 0 ? qint64(record.absolute_timeout) : DefaultLifetimeMs;
    else if (m_absoluteSessionTimeout != 0)
        ttlMs = qint64(record.absolute_timeout) - qint64(record.last_used_point) + qint64(record.last_login_point);
    else
        ttlMs = qint64(record.last_login_point) - qint64(record.last_used_point) + DefaultLifetimeMs;
    qint64 seconds = std::max<qint64>(ttlMs, 0) / 1000;
    // A new record lives at least a second. A refresh with less than a second left ends the session: a
    // time to live of 0 would keep it past its deadline in a cache that reads 0 as "no expiry".
    if (!refresh && seconds == 0 && ttlMs > 0)
        seconds = 1;
    if (seconds == 0) {
        bool deleted = false;
        if (!deleteSession(key, deleted, error))
            return false;
        if (stored)
            *stored = deleted;
        return true;
    }
    // The module tests the key and writes in the same step. A new record claims its key only when it is
    // free, so two logins under one id on any two instances cannot both succeed. A refresh writes only while
    // the key holds the session it fetched, known by its token: a logout, removal or expiry since the fetch
    // is not undone, nor a new login under the same id overwritten. Any other member may have changed by
    // then, as another use of the same session refreshes it too.
    QVariantMap input { { QStringLiteral("key"), key }, { QStringLiteral("value"), record.toJson() },
        { QStringLiteral("timeout"), quint64(seconds) } };
    if (refresh)
        input.insert(QStringLiteral("if_token"), record.token);
    else
        input.insert(QStringLiteral("if_absent"), true);
    QVariantMap output;
    if (!invokeSharedCache(input, StoreMid, output, error))
        return false;
    if (stored)
        *stored = output.value(QStringLiteral("stored")).toBool();
    return true;
}

bool SharedSessionHandler::addSession(
    const QString &user, const QString &sessionId, const QString &sourceIp, QString &token, QString &errorType)
{
    const User found = m_userFeature ? m_userFeature->getUserByName(user) : User();
    if (found.id == 0) {
        errorType = QStringLiteral("invalid_user");
        return false;
    }
    SharedSessionRecord record;
    record.source_ip = sourceIp;
    record.last_login_point = quint64(nowMs());
    record.last_used_point = record.last_login_point;
    record.absolute_timeout = quint64(std::max<qint64>(m_absoluteSessionTimeout, 0));
    record.token = newSessionToken(qint64(record.last_login_point), user);
    record.user_id = found.id;
    record.last_pw_changed_point = found.details.value(QStringLiteral("last_password_change_timestamp")).toULongLong();
    QString error;
    bool stored = false;
    if (!storeSession(cacheKey(sessionId), record, error, false, &stored)) {
        VEK_LOG_ERROR(5093, Category, "Set session failed", { "user", user }, { "error", error });
        errorType = QStringLiteral("add_session");
        return false;
    }
    // Another session under the same id, of this user or another, is never replaced.
    if (!stored) {
        errorType = QStringLiteral("session_id");
        return false;
    }
    token = record.token;
    return true;
}

User SharedSessionHandler::getUserForSession(const QString &sessionId, const QString &sourceIp, const QString &token)
{
    QString error;
    bool present = false;
    SharedSessionRecord record;
    const QString key = cacheKey(sessionId);
    if (!fetchSession(key, present, record, error)) {
        VEK_LOG_ERROR(5094, Category, "Get session failed", { "error", error });
        return User();
    }
    if (!present) {
        VEK_LOG_DEBUG(5095, Category, "Session not found", { "error", error });
        return User();
    }
    const bool sameClient = m_allowCrossIpSessions || record.source_ip == sourceIp
        || (isLoopbackAddress(record.source_ip) && isLoopbackAddress(sourceIp));
    if (!sameClient)
        return User();
    QString ignored;
    if (!token.isEmpty() && !sameText(token, record.token)) {
        removeSession(sessionId, ignored);
        return User();
    }
    const qint64 idle = m_sessionTimeout;
    const qint64 absolute = m_absoluteSessionTimeout;
    const qint64 now = nowMs();
    if (idle != 0 || absolute != 0) {
        // Signed and never below 0: another instance whose clock runs ahead may have used the session
        // "later" than now, which is no idle time.
        const qint64 idleFor = std::max<qint64>(now - qint64(record.last_used_point), 0);
        const qint64 age = std::max<qint64>(now - qint64(record.last_login_point), 0);
        const bool idleExpired = idle != 0 && idleFor > idle;
        const bool absoluteExpired = absolute != 0 && quint64(absolute) != record.absolute_timeout && age > absolute;
        if (idleExpired || absoluteExpired) {
            removeSession(sessionId, ignored);
            return User();
        }
    }
    User user = m_userFeature ? m_userFeature->getUserById(record.user_id) : User();
    // A password change ends every session opened before it.
    if (user.details.value(QStringLiteral("last_password_change_timestamp")).toULongLong()
        != record.last_pw_changed_point) {
        removeSession(sessionId, ignored);
        return User();
    }
    record.absolute_timeout = quint64(std::max<qint64>(absolute, 0));
    record.last_used_point = quint64(now);
    bool stored = false;
    if (!storeSession(key, record, error, true, &stored)) {
        VEK_LOG_ERROR(5096, Category, "Update last seen failed", { "error", error });
        return User();
    }
    if (!stored) {
        VEK_LOG_DEBUG(5311, Category, "Session ended during the check");
        return User();
    }
    return user;
}

QString SharedSessionHandler::getTokenForSession(const QString &sessionId)
{
    QString error;
    bool present = false;
    SharedSessionRecord record;
    if (!fetchSession(cacheKey(sessionId), present, record, error)) {
        VEK_LOG_ERROR(5097, Category, "Get session failed", { "error", error });
        return QString();
    }
    return record.token;
}

bool SharedSessionHandler::removeSession(const QString &sessionId, QString &errorType)
{
    QString error;
    bool deleted = false;
    if (!deleteSession(cacheKey(sessionId), deleted, error)) {
        VEK_LOG_ERROR(5098, Category, "Remove session failed", { "error", error });
        errorType = QStringLiteral("remove_session");
        return false;
    }
    if (!deleted)
        errorType = QStringLiteral("session_id");
    return deleted;
}

bool SharedSessionHandler::removeAllSessionsByUser(const User &, QString &errorType)
{
    VEK_LOG_INFO(5099, Category, "Instance-mode core doesn't support removing session by user");
    errorType = QStringLiteral("cannot_remove_sessionid");
    return false;
}

bool SharedSessionHandler::removeAllSessions(const QSet<QString> &)
{
    VEK_LOG_INFO(5100, Category, "Instance-mode core doesn't support removing all sessions");
    return false;
}

void SharedSessionHandler::setAllowCrossIpSessions(bool allow)
{
    m_allowCrossIpSessions = allow;
}

void SharedSessionHandler::setAllowDuplicateSession(bool allow)
{
    m_allowDuplicateSession = allow;
}

void SharedSessionHandler::setSessionTimeout(int timeoutMs)
{
    m_sessionTimeout = timeoutMs;
}

void SharedSessionHandler::setAbsoluteSessionTimeout(int timeoutMs)
{
    m_absoluteSessionTimeout = timeoutMs;
}

} // namespace vek::rest
