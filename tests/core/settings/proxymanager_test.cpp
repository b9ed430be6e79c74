/*
 * Drives ProxyManager against a settings table held by the test and judges it mostly by the proxy
 * Qt would pick for a URL. The password and exclusion fields are encrypted under a key that is
 * kept as the secret of the setting's own path and gets there from the test, a key file or
 * setProxyConfig_slot. A setting reaches the manager directly through applyProxyConfig_slot, or
 * through the store once the manager is added as a listener, which delivers the current setting at
 * once. The application proxy is shared by the whole process, so tests put it in a known state
 * before the step they check. The last test sends real HTTP requests through local servers.
 */
#include "../../common/rest/settingsfixture.h"
#include "common/base/commonfunctions.h"
#include "core/settings/proxymanager.h"
#include "core/settings/proxyvalidator.h"
#include "httptestserver.h"
#include "tempdir.h"
#include "waituntil.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace {

using vek::core::ProxyManager;
using vek::test::FakeSettingsTable;
using vek::test::HttpTestServer;
using vek::test::TempDir;
using vek::test::waitUntil;

const QString Path = QStringLiteral("/admin/config/proxy");

// The key material and, under it, ciphertexts made by
//   printf '%s' TEXT | openssl enc -des-ede3-cfb8 -K $KEY -iv 0123456789abcdef | base64
// (the key's bytes already carry odd parity, so the first part is the initialisation vector as given).
const QByteArray Key = QByteArray::fromHex("0123456789abcdef23456789abcdef01456789abcdef0123");
// Base64 of the 24 bytes in Key, which makes 32 characters without padding. A key file holds the
// raw bytes, while the secret in the table and the argument of setProxyConfig_slot hold this text.
const QString KeyText = "ASNFZ4mrze8jRWeJq83vAUVniavN7wEj";
// The same parts in another order: under it none of the ciphertexts below decrypts to UTF-8.
const QString OtherKeyText = "RWeJq83vASMBI0VniavN7yNFZ4mrze8B";
const char *const PasswordCipher = "gkGp4Aw2H12oKHpe"; // "pässwörd 1"
const char *const ExclusionCipher = "2FpivVl507yMOCQHtKIlf1H+O4ecJT=="; // "*.corp.test;10.0.0.0/8"
const char *const UnspecifiedCipher = "wirCX/Japg=="; // "0.0.0.0"
// Exclusion lists typed with white space between the entries, and one with a control character.
const char *const LfExclusionCipher = "wzjjKCbD617Ff2AZeb0x8npSS/sDV7A="; // "10.0.0.0/8;\n*.corp.test"
const char *const CrLfExclusionCipher = "wzjjKCbD617Ff2Ae8jJyK3Hv80HpINmf"; // "10.0.0.0/8;\r\n*.corp.test"
const char *const TabExclusionCipher = "wzjjKCbD617Ff2AaJSUciplSM+JngEc="; // "10.0.0.0/8;\t*.corp.test"
const char *const VerticalTabExclusionCipher = "wzjjKCbD617Ff2AYk+u4aqx2fx3VwkA="; // "10.0.0.0/8;\v*.corp.test"

// Repeats PasswordCipher and ExclusionCipher literally, so a change to either constant has to be
// made here too.
const char *const Enabled = R"({"enabled": true, "server": "proxy.test", "port": 3128, "username": "user",
    "password": "gkGp4Aw2H12oKHpe", "exclusion": "2FpivVl507yMOCQHtKIlf1H+O4ecJT=="})";
const char *const Disabled = R"({"enabled": false})";

const QNetworkProxy NoProxy(QNetworkProxy::NoProxy);
// Comparing proxies covers type, host, port, user and password, so a match with InUse also proves
// that the password was decrypted.
const QNetworkProxy InUse(QNetworkProxy::HttpProxy, "proxy.test", 3128, "user", QString::fromUtf8("pässwörd 1"));
// Set before a step so that a step that leaves the application proxy alone shows.
const QNetworkProxy Before(QNetworkProxy::HttpProxy, "before.test", 1);

QVariantMap json(const char *text)
{
    return vek::jsonToVariantMap(QString::fromUtf8(text));
}

// `Enabled` with another exclusion list.
QVariantMap enabledExcluding(const char *exclusionCipher)
{
    QVariantMap setting = json(Enabled);
    setting.insert("exclusion", exclusionCipher);
    return setting;
}

// What the application answers for a connection to this URL.
QNetworkProxy applicationProxyFor(const char *url)
{
    // Takes the first proxy Qt offers. On an empty list value(0) gives a default-constructed
    // proxy, which equals neither NoProxy nor InUse, so the comparison fails instead of the
    // program.
    return QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(QUrl(QString::fromLatin1(url)))).value(0);
}

class ProxyManagerTest : public vek::test::StoreFixture
{
protected:
    // Leaves the manager unregistered: each test adds it as a listener, or not, at the point where
    // it wants the stored setting delivered. Until then Disabled is what the store holds, so
    // registering alone brings no proxy into use.
    void SetUp() override
    {
        StoreFixture::SetUp();
        store->registerValidator(Path, new vek::rest::ProxyValidator);
        storeSetting(Disabled);
        // Fixes the path only; a key file exists once a test writes one.
        keyFile = dir.filePath("proxy.key");
        manager = std::make_unique<ProxyManager>(keyFile, store.get());
        // Setting an application proxy also removes an installed proxy factory, so exclusions from
        // an earlier step cannot answer for a later one.
        QNetworkProxy::setApplicationProxy(NoProxy);
    }
    void TearDown() override
    {
        QNetworkProxy::setApplicationProxy(NoProxy);
        // The manager was given a plain pointer to the store, so it has to go before the base
        // fixture is torn down.
        manager.reset();
        StoreFixture::TearDown();
    }

    // Puts the text straight into the table, so that no validator sees it. The invalidation has to
    // follow the write, or a value read earlier could still be returned.
    void storeSetting(const char *text)
    {
        table.setShared(Path, QString::fromUtf8(text));
        database->invalidate(Path);
    }
    // Reads the table itself and so shows what was really written. Parsing it makes the comparison
    // independent of key order and spacing.
    QVariantMap storedSetting() { return vek::jsonToVariantMap(table.shared(Path)); }

    TempDir dir;
    QString keyFile;
    std::unique_ptr<ProxyManager> manager;
};

// proxyAfter shows how far each change got. InUse means the new setting was applied under the new
// key. Before in the second row means that Enabled was stored but "old" decrypts nothing, and in
// the last row that the setting was refused. NoProxy in the failing row comes from Disabled being
// put back, which the listener then applied.
TEST_F(ProxyManagerTest, SetStoresTheKeyAndTheSetting)
{
    const struct
    {
        const char *name;
        QString key;
        const char *setting;
        bool keyStoreFails;
        bool success;
        QString secretAfter;
        const char *storedAfter;
        QNetworkProxy proxyAfter; // as the listener applied it
    } rows[] = {
        { "with a key", KeyText, Enabled, false, true, KeyText, Enabled, InUse },
        { "without a key the stored one stays", "", Enabled, false, true, "old", Enabled, Before },
        { "a failed key store puts the previous setting back", KeyText, Enabled, true, false, "old", Disabled,
            NoProxy },
        { "a refused setting keeps the stored key", KeyText, R"({"enabled": true})", false, false, "old", Disabled,
            Before },
    };
    store->addListener(manager.get());
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        storeSetting(Disabled);
        table.setSecret(Path, "old");
        table.setAnswer("setup.setSecret",
            row.keyStoreFails ? FakeSettingsTable::Answer::Failure : FakeSettingsTable::Answer::Normal);
        QNetworkProxy::setApplicationProxy(Before);
        recorder->clear();
        // Starts as the opposite of the expected result, so a slot that never writes it fails the
        // check.
        bool success = !row.success;
        manager->setProxyConfig_slot(row.key, json(row.setting), "admin", &success);
        EXPECT_EQ(success, row.success);
        EXPECT_EQ(table.secret(Path), row.secretAfter);
        EXPECT_EQ(storedSetting(), json(row.storedAfter));
        // This record belongs to a key that could not be stored; a refused setting fails without
        // it.
        EXPECT_EQ(logged(4767).size(), row.keyStoreFails ? 1 : 0);
        EXPECT_EQ(applicationProxyFor("http://remote.test/"), row.proxyAfter);
    }
}

TEST_F(ProxyManagerTest, ARefusedSettingLeavesTheStoredOneReadable)
{
    storeSetting(Enabled);
    table.setSecret(Path, KeyText);
    store->addListener(manager.get());
    ASSERT_EQ(applicationProxyFor("http://remote.test/"), InUse);

    bool success = true;
    // The setting is refused because it has no server. If OtherKeyText replaced the stored key all
    // the same, the setting left in place could no longer be decrypted.
    manager->setProxyConfig_slot(OtherKeyText, json(R"({"enabled": true})"), "admin", &success);
    EXPECT_FALSE(success);

    // Applied again, as at the next start: still under its own key.
    QNetworkProxy::setApplicationProxy(Before);
    recorder->clear();
    QVariantMap stored;
    manager->getProxyConfig(&stored);
    manager->applyProxyConfig_slot(stored);
    EXPECT_EQ(manager->currentConfig().value("password").toString(), QString::fromUtf8("pässwörd 1"));
    EXPECT_EQ(applicationProxyFor("http://remote.test/"), InUse);
    EXPECT_EQ(logged(4766).size(), 0);
}

// No secret is set in this test: reading the setting needs no key, since the ciphertexts are
// handed back unchanged.
TEST_F(ProxyManagerTest, GetLeavesOutEditedAndKeepsSecretsEncrypted)
{
    QVariantMap stored = json(Enabled);
    stored.insert("edited", true);
    storeSetting(vek::variantMapToJson(stored).toUtf8().constData());
    QVariantMap got;
    manager->getProxyConfig(&got);
    EXPECT_EQ(got, json(Enabled));
    EXPECT_EQ(got.value("password").toString(), PasswordCipher);
}

TEST_F(ProxyManagerTest, GetFromAnotherThreadRunsOnTheManagersThread)
{
    storeSetting(Enabled);
    QThread *readOn = nullptr;
    // The hook runs wherever the table is read, which tells on which thread the manager did its
    // work.
    table.setHook("setup.fetchSharedParameter", [&readOn] { readOn = QThread::currentThread(); });
    QVariantMap got;
    // Atomic because the caller sets it while this thread polls it. The map needs no such care, as
    // it is read only after join.
    std::atomic<bool> done { false };
    std::thread caller([&] {
        manager->getProxyConfig(&got);
        done = true;
    });
    // The manager lives on this thread, so the call can be served only while this thread handles
    // events. Joining straight away would leave both threads waiting for each other.
    if (!waitUntil([&] { return done.load(); }, 10000)) {
        // The caller is still blocked on this thread and uses its locals: it cannot be left behind.
        std::fprintf(stderr, "FAILED: getProxyConfig from another thread did not return\n");
        // Ends the process without running destructors, so the locals stay intact under the
        // blocked caller.
        std::_Exit(1);
    }
    caller.join();
    EXPECT_EQ(got, json(Enabled));
    EXPECT_EQ(readOn, QThread::currentThread());
}

TEST_F(ProxyManagerTest, ApplySetsTheApplicationProxy)
{
    const struct
    {
        const char *name;
        QVariantMap setting;
        QNetworkProxy remote; // for a host the exclusions leave out
        QNetworkProxy excluded;
        quint64 logId;
        const char *message;
    } rows[] = {
        { "enabled", json(Enabled), InUse, NoProxy, 4092, "Application proxy is in use" },
        { "disabled", json(R"({"enabled": false, "server": "proxy.test", "port": 3128})"), NoProxy, NoProxy, 4090,
            "Application proxy was disabled" },
        { "without enabled", json(R"({"server": "proxy.test", "port": 3128})"), NoProxy, NoProxy, 4090,
            "Application proxy was disabled" },
        { "LF between exclusions", enabledExcluding(LfExclusionCipher), InUse, NoProxy, 4092,
            "Application proxy is in use" },
        { "CR LF between exclusions", enabledExcluding(CrLfExclusionCipher), InUse, NoProxy, 4092,
            "Application proxy is in use" },
        { "tab between exclusions", enabledExcluding(TabExclusionCipher), InUse, NoProxy, 4092,
            "Application proxy is in use" },
    };
    table.setSecret(Path, KeyText);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QNetworkProxy::setApplicationProxy(Before);
        recorder->clear();
        manager->applyProxyConfig_slot(row.setting);
        EXPECT_EQ(applicationProxyFor("http://remote.test/"), row.remote);
        EXPECT_EQ(applicationProxyFor("http://www.corp.test/"), row.excluded);
        const auto records = logged(row.logId);
        // An assertion rather than an expectation, because first() must not be called on an empty
        // list.
        ASSERT_EQ(records.size(), 1);
        EXPECT_EQ(records.first()->level, Log::Info);
        EXPECT_EQ(records.first()->category, "core.workflow");
        EXPECT_EQ(records.first()->message, row.message);
    }
}

TEST_F(ProxyManagerTest, DecryptsTheSecretFields)
{
    table.setSecret(Path, KeyText);
    QVariantMap setting = json(Enabled);
    // An empty user name does not keep the other fields from being decrypted.
    setting.insert("username", "");
    manager->applyProxyConfig_slot(setting);
    const QVariantMap current = manager->currentConfig();
    EXPECT_EQ(current.value("password").toString(), QString::fromUtf8("pässwörd 1"));
    EXPECT_EQ(current.value("exclusion").toString(), "*.corp.test;10.0.0.0/8");
    EXPECT_EQ(current.value("server").toString(), "proxy.test");
    EXPECT_EQ(applicationProxyFor("http://10.1.2.3/"), NoProxy);

    // An empty ciphertext is the empty text.
    setting.insert("password", "");
    manager->applyProxyConfig_slot(setting);
    EXPECT_EQ(manager->currentConfig().value("password").toString(), "");
}

// Follows one key from the file into the table: loading stores it as the secret, deletes the file
// and decrypts with it. The setting delivered at registration came too early and left one 4766
// record.
TEST_F(ProxyManagerTest, KeyFileIsConsumedOnce)
{
    storeSetting(Enabled);
    dir.writeFile("proxy.key", Key);
    // Delivered at registration, before the key is known: not applied.
    store->addListener(manager.get());
    EXPECT_EQ(applicationProxyFor("http://remote.test/"), NoProxy);
    EXPECT_EQ(logged(4766).size(), 1);

    manager->loadProxyConfig();
    EXPECT_FALSE(QFile::exists(keyFile));
    EXPECT_EQ(table.secret(Path), KeyText);
    // The proxy comes into use with the manager registered and a new key taken in. The manager
    // named later is not registered and finds no key file, so it decrypts the setting but leaves
    // Before in place.
    EXPECT_EQ(applicationProxyFor("http://remote.test/"), InUse);
    EXPECT_EQ(manager->currentConfig().value("password").toString(), QString::fromUtf8("pässwörd 1"));

    // Later starts read the key from the database.
    QNetworkProxy::setApplicationProxy(Before);
    ProxyManager later(keyFile, store.get());
    later.loadProxyConfig();
    EXPECT_EQ(later.currentConfig().value("exclusion").toString(), "*.corp.test;10.0.0.0/8");
    EXPECT_EQ(table.secret(Path), KeyText);
    EXPECT_EQ(applicationProxyFor("http://remote.test/"), Before) << "loading alone applies nothing";
}

// The file may hold the only copy of the key, so it must stay until the key is stored. A later
// load then tries again and removes it.
TEST_F(ProxyManagerTest, KeyFileStaysWhenItsKeyCannotBeStored)
{
    storeSetting(Enabled);
    dir.writeFile("proxy.key", Key);
    table.setAnswer("setup.setSecret", FakeSettingsTable::Answer::Failure);
    manager->loadProxyConfig();
    EXPECT_TRUE(QFile::exists(keyFile));
    // The key read from the file already serves this run, although the table did not take it.
    EXPECT_EQ(manager->currentConfig().value("password").toString(), QString::fromUtf8("pässwörd 1"));

    table.setAnswer("setup.setSecret", FakeSettingsTable::Answer::Normal);
    manager->loadProxyConfig();
    EXPECT_FALSE(QFile::exists(keyFile));
    EXPECT_EQ(table.secret(Path), KeyText);
}

TEST_F(ProxyManagerTest, EmptyKeyFileEndsDecryption)
{
    storeSetting(Enabled);
    table.setSecret(Path, KeyText);
    store->addListener(manager.get());
    ASSERT_EQ(applicationProxyFor("http://remote.test/"), InUse);

    // A file of zero bytes is not the same as no file: it replaces the stored key with an empty
    // one, while a missing file leaves the stored key in use.
    dir.writeFile("proxy.key", QByteArray());
    recorder->clear();
    manager->loadProxyConfig();
    EXPECT_FALSE(QFile::exists(keyFile));
    EXPECT_EQ(table.secret(Path), "");
    // Without a key the current configuration shows the ciphertext as it was stored.
    EXPECT_EQ(manager->currentConfig().value("password").toString(), PasswordCipher);
    EXPECT_EQ(loggedFields(4765), QStringList { "key=/admin/config/proxy" });
    EXPECT_EQ(logged(4766).size(), 1);
    EXPECT_EQ(applicationProxyFor("http://remote.test/"), InUse) << "the proxy stays as it was";
}

// This cipher mode carries no check value, so a wrong key yields other bytes instead of an error.
// The failure shows in the result: text that is not UTF-8, or a control character other than white
// space. A key is needed only when there is something to decrypt, so the rows with absent or empty
// secret fields are applied without one.
TEST_F(ProxyManagerTest, CiphertextIsNeverUsedAsPassword)
{
    const struct
    {
        const char *name;
        QString secret; // null: none stored
        QVariantMap setting;
        bool applied;
    } rows[] = {
        { "no key", QString(), json(Enabled), false },
        { "an empty key", "", json(Enabled), false },
        { "a key the fields were not encrypted with", OtherKeyText, json(Enabled), false },
        { "a control character other than white space", KeyText, enabledExcluding(VerticalTabExclusionCipher), false },
        { "no key and no secret fields", QString(), json(R"({"enabled": true, "server": "proxy.test", "port": 3128})"),
            true },
        { "no key and empty secret fields", QString(),
            json(R"({"enabled": true, "server": "proxy.test", "port": 3128, "password": "", "exclusion": ""})"), true },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Drops the secret left by the row before, so that a null secret really means none; the
        // table then has to be installed again.
        table.clear();
        table.install(fake());
        if (!row.secret.isNull())
            table.setSecret(Path, row.secret);
        QNetworkProxy::setApplicationProxy(Before);
        recorder->clear();
        manager->applyProxyConfig_slot(row.setting);
        // The applied rows carry no user name or password, so the expected proxy has neither. A
        // refused row must leave Before untouched instead of switching the proxy off.
        EXPECT_EQ(applicationProxyFor("http://remote.test/"),
            row.applied ? QNetworkProxy(QNetworkProxy::HttpProxy, "proxy.test", 3128) : Before);
        EXPECT_EQ(logged(4092).size(), row.applied ? 1 : 0);
        const auto errors = logged(4766);
        ASSERT_EQ(errors.size(), row.applied ? 0 : 1);
        if (!row.applied) {
            EXPECT_EQ(errors.first()->level, Log::Error);
            EXPECT_EQ(errors.first()->message, "Application proxy not applied, its secret fields cannot be decrypted");
            // Holds for the vertical tab row too, whose password alone would decrypt under
            // KeyText: one unreadable field leaves the password encrypted as well.
            EXPECT_EQ(manager->currentConfig().value("password").toString(), PasswordCipher);
        }
    }
}

TEST_F(ProxyManagerTest, ChangeThroughTheStoreTakesEffect)
{
    table.setSecret(Path, KeyText);
    store->addListener(manager.get());
    EXPECT_EQ(applicationProxyFor("http://remote.test/"), NoProxy);

    QString error;
    // The proxy is checked right after this returns, without waiting, so the listener has to be
    // called before setConfiguration is done.
    ASSERT_TRUE(store->setConfiguration(Path, json(Enabled), "admin", &error)) << error.toStdString();
    EXPECT_EQ(applicationProxyFor("http://remote.test/"), InUse);
    EXPECT_EQ(applicationProxyFor("http://www.corp.test/"), NoProxy);

    ASSERT_TRUE(store->setConfiguration(Path, json(Disabled), "admin", &error)) << error.toStdString();
    EXPECT_EQ(applicationProxyFor("http://remote.test/"), NoProxy);
}

TEST_F(ProxyManagerTest, RequestsGoThroughTheProxyUnlessExcludedOrDisabled)
{
    HttpTestServer target;
    target.setHandler([](const HttpTestServer::Request &) { return HttpTestServer::Response { 200, {}, "direct" }; });
    target.start();
    // Records each request line and answers it, as an HTTP proxy would.
    HttpTestServer proxy;
    proxy.setHandler([](const HttpTestServer::Request &) { return HttpTestServer::Response { 200, {}, "proxied" }; });
    proxy.start();
    store->addListener(manager.get());

    // Qt never asks the proxy factory about a loopback host, and Linux connects the unspecified address to
    // the loopback interface: the request still reaches the target on 127.0.0.1 when it goes direct.
    QUrl url = target.url("/file");
    url.setHost("0.0.0.0");

    const struct
    {
        const char *name;
        bool enabled;
        const char *exclusion; // null: none
        QByteArray answer;
    } rows[] = {
        { "through the proxy", true, nullptr, "proxied" },
        { "host excluded", true, UnspecifiedCipher, "direct" },
        { "proxy disabled", false, nullptr, "direct" },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The port is the one the local proxy was given when it started, so it can only be filled
        // in at run time.
        QVariantMap setting { { "enabled", row.enabled }, { "server", "127.0.0.1" }, { "port", proxy.port() } };
        if (row.exclusion)
            setting.insert("exclusion", row.exclusion);
        bool success = false;
        // The key is passed in each row because the exclusion list is encrypted under it.
        manager->setProxyConfig_slot(KeyText, setting, "admin", &success);
        ASSERT_TRUE(success);

        // Both servers live through all rows, so each row compares with the counts taken just
        // before its request.
        const int proxied = proxy.requestCount();
        const int direct = target.requestCount();
        // A new access manager for each row, so that no connection kept open by the row before is
        // used again. The reply is declared after it and therefore destroyed first.
        QNetworkAccessManager network;
        std::unique_ptr<QNetworkReply> reply(network.get(QNetworkRequest(url)));
        ASSERT_TRUE(waitUntil([&] { return reply->isFinished(); }, 10000));
        EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
        EXPECT_EQ(reply->readAll(), row.answer);
        const bool viaProxy = row.answer == "proxied";
        EXPECT_EQ(proxy.requestCount(), proxied + (viaProxy ? 1 : 0));
        EXPECT_EQ(target.requestCount(), direct + (viaProxy ? 0 : 1));
        if (viaProxy) {
            // A plain HTTP request sent to a proxy names the whole URL in its request line, where
            // a direct one has only the path.
            EXPECT_EQ(proxy.requests().last().target, url.toEncoded());
        }
    }
}

} // namespace
