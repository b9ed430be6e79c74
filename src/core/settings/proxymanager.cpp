#include "core/settings/proxymanager.h"

#include "common/base/sanitizerannotations.h"
#include "common/base/tripledescipher.h"
#include "common/log/log.h"
#include "common/rest/baseconfig.h"
#include "core/settings/proxyfactory.h"

#include <QFile>
#include <QNetworkProxy>
#include <QReadLocker>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStringDecoder>
#include <QThread>
#include <QWriteLocker>

#include <algorithm>
#include <functional>

namespace vek::core {

namespace {

const char *const Category = "core.workflow";

struct CheckResult
{
    QString message;
    bool carryOn;
};

CheckResult checkEnabled(const QVariantMap &setting)
{
    const auto it = setting.constFind(QStringLiteral("enabled"));
    if (it == setting.constEnd()) {
        VEK_LOG_DEBUG(4771, Category, "Missing enabled proxy field");
        return { QStringLiteral("Missing enabled field"), false };
    }
    return { QString(), it->toBool() };
}

CheckResult checkPattern(const QVariantMap &setting, const QString &field, const QRegularExpression &pattern)
{
    const auto it = setting.constFind(field);
    if (it == setting.constEnd()) {
        VEK_LOG_DEBUG(4768, Category, "Missing mandatory proxy field", { "field", field });
        return { QStringLiteral("Missing %1 field").arg(field), false };
    }
    const QString value = it->toString();
    if (value.isEmpty()) {
        VEK_LOG_DEBUG(4769, Category, "Invalid field, value is empty", { "field", field });
        return { QStringLiteral("Invalid %1 field").arg(field), false };
    }
    if (!pattern.match(value).hasMatch()) {
        VEK_LOG_DEBUG(4770, Category, "Invalid field, value is not valid", { "field", field });
        return { QStringLiteral("Invalid %1 field").arg(field), false };
    }
    return { QString(), true };
}

// The whole text must match, so a trailing line break does not slip past "$".
QRegularExpression wholeText(const char *pattern)
{
    return QRegularExpression(QRegularExpression::anchoredPattern(QLatin1String(pattern)));
}

using FieldCheck = std::function<CheckResult(const QVariantMap &)>;

const QList<FieldCheck> &fieldChecks()
{
    static const QRegularExpression server = wholeText(R"(^[^\s]+$|^$)");
    static const QRegularExpression port
        = wholeText(R"(^([0-9]{1,4}|[1-5][0-9]{4}|6[0-4][0-9]{3}|65[0-4][0-9]{2}|655[0-2][0-9]|6553[0-5])$)");
    static const QList<FieldCheck> checks {
        checkEnabled,
        [](const QVariantMap &setting) { return checkPattern(setting, QStringLiteral("server"), server); },
        [](const QVariantMap &setting) { return checkPattern(setting, QStringLiteral("port"), port); },
    };
    return checks;
}

// CFB-8 has no padding and the stored field no check value, so a wrong key shows only in what it yields:
// bytes that are not UTF-8, or control characters, which neither a password nor a host list holds. Tabs and
// line breaks between a host list's entries are trimmed away, so they pass. A short field may still pass by
// chance under a wrong key.
bool readableText(const QByteArray &bytes, QString *text)
{
    QStringDecoder decoder(
        QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    *text = decoder(bytes);
    const auto unreadable
        = [](QChar c) { return c.category() == QChar::Other_Control && c != u'\t' && c != u'\n' && c != u'\r'; };
    return !decoder.hasError() && std::none_of(text->cbegin(), text->cend(), unreadable);
}

// Decrypts the secret fields in place; false, leaving them as they were, when one cannot be read under the
// key. An empty ciphertext is the empty text under any key, also without one.
bool decryptSecrets(const QByteArray &key, QVariantMap *setting)
{
    QVariantMap plain = *setting;
    TripleDesCipher cipher;
    if (!key.isEmpty())
        cipher.setKey(key);
    for (const QString &field : ProxyManager::secretFields()) {
        const auto it = plain.find(field);
        if (it == plain.end() || it->toString().isEmpty())
            continue;
        if (key.isEmpty())
            return false;
        const auto decoded
            = QByteArray::fromBase64Encoding(it->toString().toUtf8(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            return false;
        QByteArray bytes(decoded.decoded.size(), Qt::Uninitialized);
        cipher.crypt(decoded.decoded.constData(), bytes.data(), bytes.size(), false);
        QString text;
        if (!readableText(bytes, &text))
            return false;
        *it = text;
    }
    *setting = plain;
    return true;
}

} // namespace

const QStringList &ProxyManager::plainFields()
{
    static const QStringList fields { "enabled", "server", "port", "username" };
    return fields;
}

const QStringList &ProxyManager::secretFields()
{
    static const QStringList fields { "password", "exclusion" };
    return fields;
}

ProxyManager::ProxyManager(const QString &keyFilePath, rest::ConfigDb *store, QObject *parent)
    : QObject(parent)
    , m_keyFilePath(keyFilePath)
    , m_store(store)
{
    const auto blocking = Qt::BlockingQueuedConnection;
    connect(this, &ProxyManager::setProxyConfig_signal, this, &ProxyManager::setProxyConfig_slot, blocking);
    connect(this, &ProxyManager::getProxyConfig_signal, this, &ProxyManager::getProxyConfig_slot, blocking);
    connect(this, &ProxyManager::applyProxyConfig_signal, this, &ProxyManager::applyProxyConfig_slot, blocking);
}

ProxyManager::~ProxyManager() = default;

bool ProxyManager::hopToOwner() const
{
    QThread *const current = QThread::currentThread();
    return current != thread() && !current->isInterruptionRequested();
}

void ProxyManager::apply(const QVariantMap &setting)
{
    if (hopToOwner())
        emit applyProxyConfig_signal(setting);
    else
        applyProxyConfig_slot(setting);
}

void ProxyManager::getProxyConfig(QVariantMap *out_proxy_config)
{
    // Not through the blocking queued signal: ThreadSanitizer cannot see how Qt orders that call.
    if (hopToOwner())
        invokeBlocking(this, [this, out_proxy_config] { getProxyConfig_slot(out_proxy_config); });
    else
        getProxyConfig_slot(out_proxy_config);
}

void ProxyManager::setProxyConfig_slot(
    const QString &in_key, const QVariantMap &in_proxy_config, const QString &in_user, bool *out_success)
{
    const QVariantMap previous = in_key.isEmpty() ? QVariantMap() : m_store->getConfiguration(SettingsKey);
    // The listeners apply the setting under its own key while it is stored; the key replaces the stored one
    // only once the setting is in, or the stored setting would no longer decrypt.
    if (!in_key.isEmpty()) {
        QWriteLocker locker(&m_lock);
        m_pendingKey = QByteArray::fromBase64(in_key.toUtf8());
    }
    QString error;
    bool stored = false;
    {
        const auto dropPendingKey = qScopeGuard([this] {
            QWriteLocker locker(&m_lock);
            m_pendingKey.reset();
        });
        stored = m_store->setConfiguration(SettingsKey, in_proxy_config, in_user, &error);
    }
    const bool keyStored = !stored || in_key.isEmpty() || storeSecretKey(in_key);
    // Without its key the new setting could never be read again: the previous one goes back, which the
    // stored key still reads, and its listeners apply it under that key.
    if (!keyStored)
        m_store->setConfiguration(SettingsKey, previous, in_user, &error);
    *out_success = stored && keyStored;
}

void ProxyManager::getProxyConfig_slot(QVariantMap *out_proxy_config)
{
    *out_proxy_config = m_store->getConfiguration(SettingsKey);
    out_proxy_config->remove(QStringLiteral("edited"));
}

void ProxyManager::applyProxyConfig_slot(const QVariantMap &in_proxy_config)
{
    const bool readable = setCurrentConfig(applicableKey(), in_proxy_config);
    if (!in_proxy_config.value(QStringLiteral("enabled")).toBool()) {
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        VEK_LOG_INFO(4090, Category, "Application proxy was disabled");
        return;
    }
    if (!readable) {
        // The ciphertext or what a wrong key makes of it would become the password and the exclusion list.
        VEK_LOG_ERROR(4766, Category, "Application proxy not applied, its secret fields cannot be decrypted");
        return;
    }
    QNetworkProxyFactory::setApplicationProxyFactory(new ProxyFactory(currentConfig()));
    VEK_LOG_INFO(4092, Category, "Application proxy is in use");
}

void ProxyManager::loadProxyConfig()
{
    QByteArray key;
    bool fromFile = false;
    bool imported = false;
    QFile file(m_keyFilePath);
    if (file.open(QIODevice::ReadOnly)) {
        key = file.readAll();
        file.close();
        fromFile = true;
        // Removed only once stored: without the key the stored secret fields could never be read again.
        imported = database()->setSecret(SettingsKey, QString::fromLatin1(key.toBase64()));
        if (imported)
            file.remove();
    }
    if (!fromFile)
        key = QByteArray::fromBase64(database()->getSecret(SettingsKey).toUtf8());

    QVariantMap stored;
    getProxyConfig(&stored);
    setCurrentConfig(key, stored);
    // The value handed over at registration came before its key.
    if (imported)
        apply(stored);
}

QByteArray ProxyManager::readSecretKey()
{
    const QString text = database()->getSecret(SettingsKey);
    if (text.isEmpty()) {
        VEK_LOG_WARNING(4765, Category, "Key is not existed", { "key", SettingsKey });
        return QByteArray();
    }
    return QByteArray::fromBase64(text.toUtf8());
}

bool ProxyManager::storeSecretKey(const QString &key)
{
    if (database()->setSecret(SettingsKey, key))
        return true;
    VEK_LOG_WARNING(4767, Category, "Can not set secret to database");
    return false;
}

QByteArray ProxyManager::applicableKey()
{
    {
        QReadLocker locker(&m_lock);
        if (m_pendingKey)
            return *m_pendingKey;
    }
    return readSecretKey();
}

bool ProxyManager::setCurrentConfig(const QByteArray &key, const QVariantMap &setting)
{
    QVariantMap config = setting;
    const bool readable = decryptSecrets(key, &config);
    QWriteLocker locker(&m_lock);
    m_current = config;
    return readable;
}

QVariantMap ProxyManager::currentConfig() const
{
    QReadLocker locker(&m_lock);
    return m_current;
}

void ProxyManager::onConfig(const QString &key, const QVariantMap &value)
{
    if (key == SettingsKey)
        apply(value);
}

QStringList ProxyManager::keys() const
{
    return { QString(SettingsKey) };
}

rest::BaseConfig *ProxyManager::database() const
{
    return m_store->storage()->database;
}

bool ProxyManager::validateProxyField(QString *error, const QVariantMap &setting, bool firstCheckOnly)
{
    error->clear();
    const QList<FieldCheck> &checks = fieldChecks();
    const qsizetype count = firstCheckOnly ? 1 : checks.size();
    for (qsizetype i = 0; i < count; ++i) {
        const CheckResult result = checks.at(i)(setting);
        if (!result.carryOn) {
            *error = result.message;
            break;
        }
    }
    return error->isEmpty();
}

} // namespace vek::core
