/*
 * Checks that update settings kept in a store reach a running UpdateDownloader through
 * UpdateConfigListener, both when the listener is added and when a setting is written later. A
 * test puts the first values in the table, adds the listener, and may then write new values
 * through the store. The outcome is read from the downloader's mode, the shared status, the log
 * records and the paths the test server was asked for. Since much of the downloader's work is
 * queued to its own thread, a test calls settleDownloader() before it looks at such results.
 */
#include "common/update/updateconfiglistener.h"

#include "../rest/settingsfixture.h"
#include "common/base/commonfunctions.h"
#include "common/base/httpdownloader.h"
#include "common/config/coreconfigloader.h"
#include "common/rest/updateurlvalidator.h"
#include "common/rest/updatevalidator.h"
#include "common/update/updatedownloader.h"
#include "common/update/updatepool.h"
#include "common/update/updatestatus.h"
#include "httptestserver.h"
#include "tempdir.h"
#include "waituntil.h"

#include <QSettings>

#include <memory>

namespace {

using vek::test::HttpTestServer;
using vek::update::UpdateConfigListener;
using vek::update::UpdateDownloader;

const QString Update = QStringLiteral("/admin/config/update");
const QString UpdateUrl = QStringLiteral("/admin/config/updateurl");

// The built-in update server is the test's.
class LocalConfigLoader : public vek::core::CoreConfigLoader
{
public:
    LocalConfigLoader(QSettings *source, const QString &path, const QUrl &defaultUrl)
        : CoreConfigLoader(source, vek::config::SourceKind::IniFile, path)
        , m_defaultUrl(defaultUrl)
    {
    }
    QString defaultUpdateUrl() const override { return m_defaultUrl.toString(); }

private:
    QUrl m_defaultUrl;
};

class Pool : public vek::update::UpdatePool
{
public:
    using UpdatePool::UpdatePool;
    vek::update::Packages listEnginePackages() override { return {}; }
};

// The update settings over a real store, handed to a running downloader whose metadescriptor requests
// reach a test server (which answers 404, ending each run at once).
class UpdateConfigListenerTest : public vek::test::StoreFixture
{
protected:
    // The objects hold plain pointers to one another, so each is made after the ones it is given:
    // the loader after the settings, the downloader after http and pool, the listener last.
    void SetUp() override
    {
        StoreFixture::SetUp();
        store->registerValidator(Update, new vek::rest::UpdateValidator);
        store->registerValidator(UpdateUrl, new vek::rest::UpdateUrlValidator);
        server.start();
        settings = std::make_unique<QSettings>(tmp.filePath("config.ini"), QSettings::IniFormat);
        config
            = std::make_unique<LocalConfigLoader>(settings.get(), tmp.filePath("config.ini"), server.url("/builtin"));

        vek::update::RemoteFile metadescriptor;
        metadescriptor.url = QUrl("meta.yml");
        metadescriptor.path = tmp.filePath("meta.yml");
        pool = std::make_unique<Pool>(
            QDir(tmp.mkdir("engines")), QDir(tmp.mkdir("databases")), metadescriptor, nullptr, nullptr, nullptr);
        // A starting URL that the settings replace. A request below /unused would mean that the
        // listener had not passed its URL on.
        http = std::make_unique<vek::HttpDownloader>(server.url("/unused").toString());
        downloader = std::make_unique<UpdateDownloader>(http.get(), pool.get(), &status, &clock);
        http->start();
        downloader->start();
        ASSERT_TRUE(vek::test::waitUntil([this] { return http->isRunning() && downloader->isRunning(); }));
        listener = std::make_unique<UpdateConfigListener>(downloader.get(), config.get());
    }
    // Both threads stop before the base fixture goes and before the members they use are
    // destroyed.
    void TearDown() override
    {
        http->stopAndWait();
        downloader->stopAndWait();
        StoreFixture::TearDown();
    }

    static QString updateValue(int period, const QString &pickup, bool remove, const QString &disabled = "[]")
    {
        // The three strings go in through one arg() call, which fills %2 to %4 in a single pass,
        // so a percent sequence inside the path is not taken for a placeholder. The path goes in
        // as it is and must need no JSON escaping.
        return QStringLiteral(R"({"autoupdateperiod": %1, "source": "internet", "pickupfolder": "%2",
            "deleteafterimport": %3, "disabledupdate": %4})")
            .arg(period)
            .arg(pickup, remove ? "true" : "false", disabled);
    }

    // Everything queued to the downloader before now has run.
    void settleDownloader()
    {
        // An empty call is posted behind the events already waiting and blocks until it has run.
        // It must not be made on the downloader's own thread, where a blocking queued call would
        // deadlock.
        vek::test::runWithDeadline("downloader round trip", [this] {
            QMetaObject::invokeMethod(
                downloader.get(), [] {}, Qt::BlockingQueuedConnection);
        });
    }

    // The request paths of the metadescriptor fetches so far.
    QStringList fetched() const
    {
        QStringList paths;
        for (const HttpTestServer::Request &request : server.requests())
            paths.append(QString::fromUtf8(request.target));
        return paths;
    }

    // Runs one manual run to its end; the path it fetched.
    QString manualRun()
    {
        // The count before the signal is also the index of the run's first request: after 2
        // earlier requests, value(2) is the new one. If none arrives, value() yields an empty
        // string and the caller's comparison fails.
        const int before = server.requestCount();
        emit downloader->update_signal(true);
        EXPECT_TRUE(vek::test::waitUntil([&] { return server.requestCount() > before; }));
        settleDownloader();
        return fetched().value(before);
    }

    // Members are destroyed in reverse order, so the listener goes before the downloader, the
    // downloader before http and pool, and the directory last.
    vek::test::TempDir tmp;
    HttpTestServer server;
    std::unique_ptr<QSettings> settings;
    std::unique_ptr<LocalConfigLoader> config;
    vek::update::UpdateStatus status;
    std::unique_ptr<Pool> pool;
    std::unique_ptr<vek::HttpDownloader> http;
    std::unique_ptr<UpdateDownloader> downloader;
    std::unique_ptr<UpdateConfigListener> listener;
};

TEST_F(UpdateConfigListenerTest, StoredValuesReachTheDownloaderWhenItListens)
{
    const QString pickup = tmp.mkdir("pickup");
    // Stored before the listener is added, so these values can reach the downloader only as a
    // result of addListener().
    table.setShared(Update, updateValue(0, pickup, true));
    table.setShared(UpdateUrl, R"({"updateurl": ""})");
    store->addListener(listener.get());
    settleDownloader();

    EXPECT_EQ(downloader->updateMode(), "online");
    EXPECT_EQ(status.nextUpdateTime.load(), 0);
    const QStringList setup = loggedFields(1079);
    ASSERT_FALSE(setup.isEmpty());
    EXPECT_EQ(setup.last(), QStringLiteral("path=%1|remove=true").arg(pickup));
    // The stored empty URL stands for the built-in server.
    EXPECT_EQ(manualRun(), "/builtin/meta.yml");
}

TEST_F(UpdateConfigListenerTest, WrittenValuesReachTheDownloader)
{
    table.setShared(Update, updateValue(0, QString(), false));
    table.setShared(UpdateUrl, R"({"updateurl": ""})");
    store->addListener(listener.get());
    QString error;

    const QVariantMap url { { "updateurl", server.url("/mirror/path").toString() }, { "updatemode", "offline" } };
    ASSERT_TRUE(store->setConfiguration(UpdateUrl, url, "admin", &error)) << error.toStdString();
    // Read without settling: the new mode must already be in force when setConfiguration()
    // returns.
    EXPECT_EQ(downloader->updateMode(), "offline");
    EXPECT_EQ(manualRun(), "/mirror/path/meta.yml");

    // The whole week disabled: the automatic run that a new period starts is held back.
    const QString pickup = tmp.mkdir("other pickup");
    // The period is given in minutes of the week: 7 * 24 * 60 = 10080, so 0 to 10079 covers each
    // of them.
    ASSERT_TRUE(store->setConfiguration(Update,
        vek::jsonToVariantMap(updateValue(30, pickup, false, R"([{"from": 0, "to": 10079}])")), "admin", &error))
        << error.toStdString();
    settleDownloader();
    const int fetches = server.requestCount();
    const qint64 now = clock.now().toMSecsSinceEpoch();
    // Qt's coarse timer may report a little more than its interval as remaining.
    EXPECT_GT(status.nextUpdateTime.load(), now + 29 * 60000);
    EXPECT_LT(status.nextUpdateTime.load(), now + 31 * 60000);
    EXPECT_EQ(logged(3667).size(), 1);
    EXPECT_EQ(loggedFields(1079).last(), QStringLiteral("path=%1|remove=false").arg(pickup));

    // Without disabled periods the automatic run goes ahead.
    ASSERT_TRUE(store->setConfiguration(Update, vek::jsonToVariantMap(updateValue(45, pickup, false)), "admin", &error))
        << error.toStdString();
    EXPECT_TRUE(vek::test::waitUntil([&] { return server.requestCount() > fetches; }));
    settleDownloader();
    EXPECT_EQ(logged(3667).size(), 1);
    EXPECT_EQ(fetched().last(), "/mirror/path/meta.yml");
}

TEST_F(UpdateConfigListenerTest, NegativePeriodMeansNoAutomaticRuns)
{
    table.setShared(Update, updateValue(30, QString(), false));
    table.setShared(UpdateUrl, R"({"updateurl": ""})");
    store->addListener(listener.get());
    settleDownloader();
    // A time must be scheduled first, so that the 0 at the end shows that the negative period
    // cleared it.
    ASSERT_NE(status.nextUpdateTime.load(), 0);

    QString error;
    ASSERT_TRUE(
        store->setConfiguration(Update, vek::jsonToVariantMap(updateValue(-5, QString(), false)), "admin", &error))
        << error.toStdString();
    settleDownloader();
    EXPECT_EQ(status.nextUpdateTime.load(), 0);
}

} // namespace
