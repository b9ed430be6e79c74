#pragma once

#include "common/rest/configdb.h"

#include <QByteArray>
#include <QObject>
#include <QReadWriteLock>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace vek::core {

// Owner of the application proxy setting "/admin/config/proxy": stores it with its secret fields encrypted
// (the key is a secret of the settings database), applies it to the whole process and follows its changes
// as a listener of the settings store. Lives on one thread; other threads reach its slots through the
// signals, each a blocking queued call, and getProxyConfig through vek::invokeBlocking.
class ProxyManager : public QObject, public rest::ConfigDb::Listener
{
    Q_OBJECT

public:
    // The settings path, which is also the name of the key secret. Constant-initialised, so that other
    // translation units may use it while they are initialised.
    static constexpr QLatin1String SettingsKey { "/admin/config/proxy" };
    static const QStringList &plainFields();
    // Stored encrypted: the Base64 text of their Triple-DES ciphertext.
    static const QStringList &secretFields();

    // The key file brings the key once (loadProxyConfig); the store is not owned.
    ProxyManager(const QString &keyFilePath, rest::ConfigDb *store, QObject *parent = nullptr);
    ~ProxyManager() override;

    void getProxyConfig(QVariantMap *out_proxy_config);
    // Imports the key file when there is one, then makes the stored setting current without applying it;
    // a setting whose key came from the file is applied too.
    void loadProxyConfig();

    // Runs the checks of "enabled", "server" and "port" in this order (only the first with
    // `firstCheckOnly`) and stops at the first that fails; a disabled proxy stops the run without an error.
    // True when `error` stays empty.
    static bool validateProxyField(QString *error, const QVariantMap &setting, bool firstCheckOnly);

    // The key bytes; empty when no key is stored.
    QByteArray readSecretKey();
    // The Base64 text of the key bytes.
    bool storeSecretKey(const QString &key);
    // Decrypts the secret fields with the key and makes the result current. False when a secret field does
    // not decrypt under the key (or there is none); the secret fields then stay encrypted.
    bool setCurrentConfig(const QByteArray &key, const QVariantMap &setting);
    QVariantMap currentConfig() const;

    void onConfig(const QString &key, const QVariantMap &value) override;
    QStringList keys() const override;

signals:
    void setProxyConfig_signal(QString in_key, QVariantMap in_proxy_config, QString in_user, bool *out_success);
    void getProxyConfig_signal(QVariantMap *out_proxy_config);
    void applyProxyConfig_signal(QVariantMap in_proxy_config);

public slots:
    // The secret fields of the setting come encrypted; `in_key`, when not empty, replaces the stored key.
    void setProxyConfig_slot(
        const QString &in_key, const QVariantMap &in_proxy_config, const QString &in_user, bool *out_success);
    // As stored, secret fields encrypted.
    void getProxyConfig_slot(QVariantMap *out_proxy_config);
    void applyProxyConfig_slot(const QVariantMap &in_proxy_config);

private:
    // From another thread that is not stopping, through the signal; otherwise directly.
    bool hopToOwner() const;
    void apply(const QVariantMap &setting);
    rest::BaseConfig *database() const;
    // The key sent with the setting being stored, otherwise the stored key.
    QByteArray applicableKey();

    const QString m_keyFilePath;
    rest::ConfigDb *const m_store;
    mutable QReadWriteLock m_lock;
    QVariantMap m_current;
    // The key sent with the setting being stored: its listeners apply the setting under it. Set and read on
    // the manager's thread, where the slots run.
    std::optional<QByteArray> m_pendingKey;
};

} // namespace vek::core
