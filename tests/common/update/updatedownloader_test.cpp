/*
 * Exercises a running UpdateDownloader from the update signal to the package rows it leaves
 * behind, with the HTTP downloader and the package pool running beside it. A local server with
 * test certificates serves a published tree and the package table is a fake, so a test arranges
 * both, triggers a run and compares requests, rows, folders and log records. runOnce() waits for
 * the run to end, but the pool may still be validating then, so tests that expect a finished
 * package also call waitValidated(). Several table-driven tests call TearDown() and SetUp()
 * themselves to give each row fresh servers and folders.
 */
#include "common/audit/auditlog.h"
#include "common/base/downloadresource.h"
#include "common/base/extensionmanager.h"
#include "common/base/httpdownloader.h"
#include "common/base/sanitizerannotations.h"
#include "common/log/logoverrides.h"
#include "common/update/descriptorcache.h"
#include "common/update/packagedb.h"
#include "common/update/updatedownloader.h"
#include "common/update/updatepool.h"
#include "common/update/updatestatus.h"
#include "common/update/updatewatcher.h"
#include "fakes/fakeaudittable.h"
#include "fakes/fakedbpg.h"
#include "fakes/fakeenginetable.h"
#include "heldfile.h"
#include "httptestserver.h"
#include "manualclock.h"
#include "packagefixture.h"
#include "poolfixture.h"
#include "testcertificates.h"
#include "updatetestutil.h"
#include "updatetree.h"
#include "waituntil.h"

#include <QDirIterator>
#include <QMutex>
#include <QSslConfiguration>

#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

namespace {

using namespace vek::update;
using vek::test::FakeDbpg;
using vek::test::FakeEngineTable;
using vek::test::HttpTestServer;
using vek::test::TestPackage;
using vek::test::UpdateTree;

// Stalls show within the test's time.
class QuickStallDownloader : public vek::HttpDownloader
{
public:
    using vek::HttpDownloader::HttpDownloader;
    // The value is read anew at each call, so a test can change it while the downloader runs. The
    // short default keeps the stalling-archive row quick; the in-flight test raises it to 120000
    // ms so that its silent files are not given up as stalled.
    int stallTimeout() const override { return stallMs.load(); }

    std::atomic<int> stallMs { 1500 };
};

using Pool = vek::test::TestPool;

// Free space as the test sets it, and the downloads started.
class Downloader : public UpdateDownloader
{
public:
    using UpdateDownloader::UpdateDownloader;

    using UpdateDownloader::watcher;

    std::atomic<qint64> freeBytes { -1 }; // -1: the volume's
    std::atomic<int> started { 0 };

    // The bytes asked for the folder whose name begins so; -1 when none was asked.
    qint64 askedFor(const QString &folderStart) const
    {
        // The test's thread reads the map while a run may be adding to it on another thread. Keys
        // are whole folder paths, but only the last component is compared, because a test knows
        // the engine id a folder starts with and not the rest of its name. With several matches
        // the first in path order wins.
        QMutexLocker lock(&m_askedMutex);
        for (auto it = m_asked.cbegin(); it != m_asked.cend(); ++it) {
            if (QFileInfo(it.key()).fileName().startsWith(folderStart))
                return it.value();
        }
        return -1;
    }

protected:
    // Records the need under the folder's path, where a later request for the same path replaces
    // the earlier one, and then decides. With freeBytes set, the need must be strictly smaller:
    // with 500 bytes free, 499 fit and 500 are refused.
    bool hasFreeSpace(qint64 bytes, const QString &path) override
    {
        {
            // The inner block releases the lock before the base class does its own check, so
            // askedFor() does not wait for that.
            QMutexLocker lock(&m_askedMutex);
            m_asked.insert(path, bytes);
        }
        const qint64 free = freeBytes.load();
        return free < 0 ? UpdateDownloader::hasFreeSpace(bytes, path) : bytes < free;
    }
    void startEntryDownload(const RemoteFile &entry) override
    {
        // Counted before the download is handed on, so the counter can run ahead of the requests
        // the server has seen.
        started.fetch_add(1);
        UpdateDownloader::startEntryDownload(entry);
    }

private:
    mutable QMutex m_askedMutex;
    QMap<QString, qint64> m_asked;
};

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // A failed open is recorded as a test failure and the caller goes on with empty content.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // ASSERT_TRUE leaves only this function, so the calling test carries on after a failed open
    // with the failure recorded.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(content);
}

// The prefix of the server's paths. answer() and fetched() cut it off, setAnswer() puts it in
// front, and start() uses the same path without its final slash as the update URL.
const QString BasePath = QStringLiteral("/updates/");
// start() places it in the default update URL, and expectNoPasswordLogged() searches the logged
// fields for it.
const QString Password = QStringLiteral("s3cr3tpw");

// Three engines: an engine package of update method "archive", a brand-new database package of update
// method "file" (fetched whole), and a database package of update method "file" whose older version is
// installed (fetched file by file).
const QString Alpha = QStringLiteral("alpha_1_linux");
const QString Beta = QStringLiteral("beta_1_linux");
const QString Gamma = QStringLiteral("gamma_1_linux");

TestPackage enginePackage()
{
    TestPackage package;
    package.set("engine.id", Alpha).set("package_version", "2.0");
    package.addFile("bin/engine.so", "engine code").addFile("bin/readme.txt", "read me");
    return package;
}

// Content type and update method are set explicitly here, while enginePackage() leaves both at the
// defaults of TestPackage.
TestPackage databasePackage(const QString &engineId, const QString &version)
{
    TestPackage package;
    package.set("engine.id", engineId)
        .set("package_version", version)
        .set("content_type", "database")
        .set("update_method", "file");
    return package;
}

// The installed gamma database and the new one: "same" unchanged, "changed" new, and two new files
// with one content.
TestPackage installedGamma()
{
    return databasePackage(Gamma, "1.0").addFile("same.dat", "unchanged").addFile("changed.dat", "old");
}

// The order of the files matters: the test of the three engines takes index 1 as the changed file
// and index 2 as the first twin.
TestPackage newGamma()
{
    return databasePackage(Gamma, "2.0")
        .addFile("same.dat", "unchanged")
        .addFile("changed.dat", "new content")
        .addFile("copy1.dat", "twin")
        .addFile("copy2.dat", "twin");
}

// SetUp() makes the folders, the tree and the server, but pool, http and downloader appear only
// with start() or makePool(). A test can therefore install and publish packages before anything
// runs.
class UpdateDownloaderTest : public vek::test::PackageTablesFixture
{
protected:
    // The certificates are made once and shared by the tests of the suite. Their directory is
    // created first, since they are made in it, and deleted last.
    static void SetUpTestSuite()
    {
        certificateDir = new vek::test::TempDir;
        certificates = new vek::test::TestCertificates(vek::test::TestCertificates::make(certificateDir->path()));
    }
    static void TearDownTestSuite()
    {
        delete certificates;
        delete certificateDir;
    }

    void SetUp() override
    {
        PackageTablesFixture::SetUp();
        // The default TLS configuration belongs to the whole process. It is saved, extended by the
        // test's CA before any connection is made, and put back in TearDown(); without the CA the
        // server's certificate would not verify.
        savedSsl = QSslConfiguration::defaultConfiguration();
        QSslConfiguration trusting = savedSsl;
        trusting.addCaCertificate(certificates->ca);
        QSslConfiguration::setDefaultConfiguration(trusting);

        installPackageTables();
        // Rows of a table test run one after another in one scratch directory.
        const QString round = QStringLiteral("r%1/").arg(++rounds);
        // The round keeps rows apart: the second row works in r2/engines, r2/databases and
        // r2/server and cannot find what the first left in r1.
        engines = std::make_unique<PackageDb>(tmp.mkdir(round + "engines"), ContentType::Engine);
        databases = std::make_unique<PackageDb>(tmp.mkdir(round + "databases"), ContentType::Database);
        tree = std::make_unique<UpdateTree>(tmp.mkdir(round + "server"));
        metadescriptorPath = tmp.filePath(round + "metadescriptor.yml");

        // Table tests call SetUp() again on the same fixture object, so state held directly in
        // members has to be cleared by hand.
        answers.clear();
        validated.clear();
        status.lastUpdateStart.store(0);
        status.nextUpdateTime.store(0);
        status.updateInProgress.store(false);
        status.downloadInProgress.store(false);
        server = std::make_unique<HttpTestServer>(*certificates);
        // Set before start(), so that the first request already finds the handler. It captures the
        // fixture, which is why TearDown() destroys the server while the answers and the tree
        // still exist.
        server->setHandler([this](const HttpTestServer::Request &request) { return answer(request); });
        server->start();
    }

    // Also runs when start() was never called, because table tests tear down the first, unused
    // setup; hence the null checks. Everything is stopped before anything is destroyed. Then the
    // downloader goes before the http and pool it points to, and the pool before the audit log and
    // package databases it points to.
    void TearDown() override
    {
        // The HTTP downloader ends what is under way first, so that the downloader frees every result.
        if (http)
            http->stopAndWait();
        if (downloader)
            downloader->stopAndWait();
        if (pool)
            pool->stopAndWait();
        downloader.reset();
        http.reset();
        pool.reset();
        server.reset();
        auditLog.reset();
        engines.reset();
        databases.reset();
        fake().reset();
        QSslConfiguration::setDefaultConfiguration(savedSsl);
        PackageTablesFixture::TearDown();
    }

    // An answer set by the test wins over the published tree, and what neither knows becomes a
    // 404. For the tree the prefix is cut off: /updates/beta/package.zip is looked up as
    // beta/package.zip.
    HttpTestServer::Response answer(const HttpTestServer::Request &request)
    {
        const QString target = QString::fromUtf8(request.target);
        {
            // Tests may add answers while the server is already serving, so the lookup and the
            // copy of the answer happen under the lock.
            QMutexLocker lock(&answersMutex);
            if (answers.contains(target))
                return answers.value(target);
        }
        HttpTestServer::Response response;
        const std::optional<QByteArray> content
            = target.startsWith(BasePath) ? tree->file(target.mid(BasePath.size())) : std::nullopt;
        if (content)
            response.body = *content;
        else
            response.status = 404;
        return response;
    }

    void setAnswer(const QString &path, const HttpTestServer::Response &response)
    {
        QMutexLocker lock(&answersMutex);
        // Stored under the full target as it arrives in a request: "beta/package.zip" becomes
        // "/updates/beta/package.zip".
        answers.insert(BasePath + path, response);
    }

    // The request paths below the base path, in order.
    QStringList fetched() const
    {
        QStringList paths;
        for (const HttpTestServer::Request &request : server->requests()) {
            const QString target = QString::fromUtf8(request.target);
            // A target outside the base path is kept whole, so that a wrongly resolved URL shows
            // up in the comparison.
            paths.append(target.startsWith(BasePath) ? target.mid(BasePath.size()) : target);
        }
        return paths;
    }

    // The installed gamma package: a row in production and its folder below the database root.
    void installGamma()
    {
        // The suffix marks the installed package: newRows() leaves out rows whose folder ends with
        // it.
        const QString folder = Gamma + QStringLiteral("_OLD000");
        TestPackage installed = installedGamma();
        // Each file's URL is set to its hash before the files are written, because an installed
        // file is looked for by its hash and not by its name.
        for (TestPackage::File &file : installed.files)
            file.url = file.listedHash();
        installed.writeLooseFiles(QDir(databases->packagesDir()).filePath(folder));
        table.addPackage({ 1, Gamma, "1.0", "Gamma", "av", folder, "package.zip", 3, 100, false, {} });
    }

    // The metadescriptor of the three engines as published.
    void publishThree()
    {
        const UpdateTree::Descriptor alpha = tree->publish("alpha", enginePackage());
        const UpdateTree::Descriptor beta
            = tree->publish("beta", databasePackage(Beta, "1.0").addFile("b.dat", "beta"));
        const UpdateTree::Descriptor gamma = tree->publish("gamma", newGamma());
        // Alpha's database is pinned: only its engine package is fetched.
        table.setPinned(1, "alpha_linux", true);
        // An entry gives version and descriptor of the engine package first, then those of the
        // database; Beta and Gamma leave the engine half empty. Alpha names one descriptor in both
        // halves, and its pin keeps the second from being fetched.
        tree->writeMetadescriptor({ { Alpha, "2.0", alpha, "1.0", alpha }, { Beta, QString(), {}, "1.0", beta },
            { Gamma, QString(), {}, "2.0", gamma } });
    }

    // start() calls this with the default URL unless the test has already made a pool with a URL
    // of its own. A relative URL is resolved against the update URL.
    void makePool(const QUrl &metadescriptorUrl = QUrl("metadescriptor.yml"))
    {
        RemoteFile metadescriptor;
        metadescriptor.url = metadescriptorUrl;
        metadescriptor.path = metadescriptorPath;
        pool = std::make_unique<Pool>(QDir(engines->packagesDir()), QDir(databases->packagesDir()), metadescriptor,
            engines.get(), databases.get(), auditLog.get());
        // Beta and Gamma are published as databases that have no engine package.
        pool->setDatabaseWithoutEngine(true);
        pool->initDatabases(&manager);
        table.install(fake());
        // A direct connection runs the lambda on the thread that emits the signal, so the list is
        // filled there while the test's thread reads it under the mutex.
        QObject::connect(
            pool.get(), &UpdatePool::packageValidated_signal, pool.get(),
            [this](PackageState state) {
                QMutexLocker lock(&validatedMutex);
                validated.append(state);
            },
            Qt::DirectConnection);
    }

    // Pool, HTTP downloader and downloader, running; the update URL carries a user and a password.
    void start(const QString &updateUrl = QString())
    {
        if (!pool)
            makePool();
        // The credentials are put into the URL itself, so a record that logs the URL unmasked
        // would contain the password.
        QUrl base = server->url(QStringLiteral("/updates"));
        base.setUserName(QStringLiteral("user"));
        base.setPassword(Password);
        http = std::make_unique<QuickStallDownloader>(updateUrl.isEmpty() ? base.toString() : updateUrl);
        downloader = std::make_unique<Downloader>(http.get(), pool.get(), &status, &clock);
        pool->start();
        http->start();
        downloader->start();
        // The blocking calls of the helpers need the downloader's event loop to answer them, so
        // nothing goes on before the threads are up.
        ASSERT_TRUE(
            vek::test::waitUntil([this] { return pool->isRunning() && http->isRunning() && downloader->isRunning(); }));
    }

    // Starts a run and waits until it has ended.
    void runOnce(bool manual = true)
    {
        // updateInProgress is false both before a run begins and after it ends, so it cannot tell
        // the two apart. Zeroing the start time first makes the wait require both signs: a start
        // time has been written and the flag is down again.
        status.lastUpdateStart.store(0);
        emit downloader->update_signal(manual);
        ASSERT_TRUE(vek::test::waitUntil(
            [this] { return status.lastUpdateStart.load() != 0 && !status.updateInProgress.load(); }));
        settleDownloader();
    }

    // Everything queued to the downloader before now has run.
    void settleDownloader()
    {
        vek::test::runWithDeadline(
            "downloader round trip",
            [this] {
                QMetaObject::invokeMethod(
                    downloader.get(), [] {}, Qt::BlockingQueuedConnection);
            },
            20000);
    }

    // Runs the work on the downloader's thread and waits for it.
    void onDownloaderThread(const std::function<void()> &work)
    {
        // The caller waits for the work to finish, so the work may refer to the caller's local
        // variables. These tests reach the watcher only this way.
        vek::test::runWithDeadline(
            "work on the downloader's thread", [this, &work] { vek::invokeBlocking(downloader.get(), work); }, 20000);
    }

    // Counts signals of any package and any state since SetUp(), failures included. A test must
    // still check the state in the package's row.
    bool waitValidated(int count)
    {
        return vek::test::waitUntil([this, count] {
            QMutexLocker lock(&validatedMutex);
            return validated.size() >= count;
        });
    }

    // The rows of a content type and engine created by this run (not the installed one).
    QList<FakeEngineTable::PackageRow> newRows(const QString &engineId) const
    {
        QList<FakeEngineTable::PackageRow> rows;
        for (const FakeEngineTable::PackageRow &row : table.packages()) {
            if (row.engineId == engineId && !row.folder.endsWith(QLatin1String("_OLD000")))
                rows.append(row);
        }
        return rows;
    }

    // Files lying in a package folder, sorted.
    QStringList filesIn(const QString &folder) const
    {
        QStringList names = QDir(folder).entryList(QDir::Files, QDir::Name);
        return names;
    }

    QList<quint64> idsOf(const char *category = "common.update")
    {
        // Settling first lets records that are still on their way arrive. Repeated ids stay
        // repeated, in the order they were logged.
        EXPECT_TRUE(log->settle());
        QList<quint64> ids;
        for (const Log::log_info_ptr &record : log->records()) {
            if (record->category == QLatin1String(category))
                ids.append(record->msgid);
        }
        return ids;
    }

    // Takes the first record with the id. Without one it returns a text naming the id, so that the
    // failed comparison explains itself.
    QString textOf(quint64 msgid, const QString &field)
    {
        EXPECT_TRUE(log->settle());
        for (const Log::log_info_ptr &record : log->records()) {
            if (record->msgid == msgid)
                return vek::test::RecordingOutput::field(*record, field);
        }
        return QStringLiteral("(no record %1)").arg(msgid);
    }

    void expectNoPasswordLogged()
    {
        EXPECT_TRUE(log->settle());
        // Looks at each record whatever its category, since the URL could be logged by the HTTP
        // downloader as well as by the update code.
        for (const Log::log_info_ptr &record : log->records()) {
            for (const auto &field : record->params)
                EXPECT_FALSE(field.second.contains(Password)) << record->msgid << " " << field.first.toStdString();
        }
    }

    static inline vek::test::TempDir *certificateDir = nullptr;
    static inline vek::test::TestCertificates *certificates = nullptr;

    // Counts the SetUp() calls within one test; googletest makes a new fixture object, and so a
    // new count, for the next test.
    int rounds = 0;
    QString metadescriptorPath;
    QSslConfiguration savedSsl;
    std::unique_ptr<PackageDb> engines;
    std::unique_ptr<PackageDb> databases;
    std::unique_ptr<UpdateTree> tree;
    std::unique_ptr<HttpTestServer> server;
    QMutex answersMutex;
    QHash<QString, HttpTestServer::Response> answers;
    std::unique_ptr<Pool> pool;
    std::unique_ptr<QuickStallDownloader> http;
    std::unique_ptr<Downloader> downloader;
    UpdateStatus status;
    vek::test::ManualClock clock;
    QMutex validatedMutex;
    QList<PackageState> validated;
};

TEST_F(UpdateDownloaderTest, ThreeEnginesEndDownloadedWithTheFlagsCleared)
{
    installGamma();
    publishThree();
    start();
    runOnce();
    ASSERT_TRUE(waitValidated(3));

    EXPECT_FALSE(status.updateInProgress.load());
    EXPECT_FALSE(status.downloadInProgress.load());
    // Nothing in this test moves the manual clock, so the start time can be compared exactly.
    EXPECT_EQ(status.lastUpdateStart.load(), clock.now().toMSecsSinceEpoch());

    const TestPackage gamma = newGamma();
    const QString changed = gamma.files.at(1).listedHash();
    // The twins have the same content and so the same hash, and a single request serves both.
    // Space is still asked for each of them: 11 bytes of "new content" plus 2 * 4 bytes of "twin"
    // make 19.
    const QString twin = gamma.files.at(2).listedHash();
    // Both twins count, the unchanged file does not.
    EXPECT_EQ(downloader->askedFor(Gamma), qint64(QByteArray("new content").size() + 2 * 4));
    QStringList expected { "metadescriptor.yml", "alpha/packagedescriptor.yml", "beta/packagedescriptor.yml",
        "gamma/packagedescriptor.yml", "alpha/package.zip", "beta/package.zip", "gamma/" + changed, "gamma/" + twin };
    QStringList requests = fetched();
    // The metadescriptor has to come first, because it names the rest. The other requests may
    // overlap, so they are compared sorted and not in order.
    EXPECT_EQ(requests.takeFirst(), expected.takeFirst());
    requests.sort();
    expected.sort();
    EXPECT_EQ(requests, expected);

    for (const QString &engineId : { Alpha, Beta, Gamma }) {
        SCOPED_TRACE(engineId.toStdString());
        const QList<FakeEngineTable::PackageRow> rows = newRows(engineId);
        ASSERT_EQ(rows.size(), 1);
        EXPECT_EQ(rows.at(0).state, qint32(PackageState::Downloaded));
    }
    // Gamma's folder holds every file of the new package under its hash: copied, fetched or extracted.
    const QString gammaFolder = QDir(databases->packagesDir()).filePath(newRows(Gamma).at(0).folder);
    QStringList gammaFiles { "packagedescriptor.yml" };
    // The four listed files give three names, as the twins share a hash. With the descriptor the
    // folder must hold exactly four files.
    for (const TestPackage::File &file : gamma.files) {
        if (!gammaFiles.contains(file.listedHash()))
            gammaFiles.append(file.listedHash());
    }
    gammaFiles.sort();
    EXPECT_EQ(filesIn(gammaFolder), gammaFiles);
    const QString betaFolder = QDir(databases->packagesDir()).filePath(newRows(Beta).at(0).folder);
    // Beta came as an archive, which must be gone once its content is extracted. Hexadecimal
    // digits sort before the letter p, so this list is already in the order filesIn() returns.
    EXPECT_EQ(filesIn(betaFolder), QStringList({ vek::test::sha256Hex("beta"), "packagedescriptor.yml" }));
    EXPECT_EQ(problemIds(), QList<quint64>());
    expectNoPasswordLogged();
}

TEST_F(UpdateDownloaderTest, InstalledDatabaseFetchesWhatChanged)
{
    struct Row
    {
        const char *name;
        const char *mode;
        bool allUnchanged;
        QStringList expected; // after the metadescriptor and the descriptor
    };
    const QString changed = vek::test::sha256Hex("new content");
    const Row rows[] = {
        { "only changed files, twins once", "online", false, { changed, vek::test::sha256Hex("twin") } },
        { "all unchanged: handed over at once", "online", true, {} },
        { "offline: the archive", "offline", false, { "package.zip" } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // googletest has already called SetUp() once; that setup is torn down, and each row starts
        // from its own folders, tree and server.
        TearDown();
        SetUp();
        installGamma();
        // The unchanged case publishes the installed files under version 2.0, so the package
        // counts as new although none of its files differs.
        const UpdateTree::Descriptor gamma
            = tree->publish("gamma", row.allUnchanged ? installedGamma().set("package_version", "2.0") : newGamma());
        tree->writeMetadescriptor({ { Gamma, QString(), {}, "2.0", gamma } });
        start();
        downloader->setUpdateMode(row.mode);
        runOnce();
        ASSERT_TRUE(waitValidated(1));

        QStringList requests = fetched();
        // Checked before the list is split, so that a run which ended early stops here with a
        // clear message.
        ASSERT_GE(requests.size(), 2);
        EXPECT_EQ(requests.mid(0, 2), QStringList({ "metadescriptor.yml", "gamma/packagedescriptor.yml" }));
        QStringList files;
        for (const QString &request : requests.mid(2))
            files.append(request.section('/', 1));
        files.sort();
        QStringList expected = row.expected;
        expected.sort();
        EXPECT_EQ(files, expected);
        ASSERT_EQ(newRows(Gamma).size(), 1);
        EXPECT_EQ(newRows(Gamma).at(0).state, qint32(PackageState::Downloaded));
        // Record 619 goes with the file-by-file way: both online rows log it, even the one with
        // nothing to fetch, and the offline row does not.
        EXPECT_EQ(idsOf().contains(619), QLatin1String(row.mode) == QLatin1String("online"));
        EXPECT_FALSE(status.updateInProgress.load());
    }
}

// The installed descriptor is the one the cache verified (the test cycle reads it there, and an installed
// folder does not change in place), not a second read of the file.
TEST_F(UpdateDownloaderTest, InstalledDescriptorComesFromTheCache)
{
    installGamma();
    const QString installedDescriptor = QDir(QDir(databases->packagesDir()).filePath(Gamma + QStringLiteral("_OLD000")))
                                            .absoluteFilePath(QStringLiteral("packagedescriptor.yml"));
    // Reads the descriptor into the cache while the file is still good. The file is then
    // overwritten with broken YAML, so the run can find the unchanged files only through the
    // cached copy.
    ASSERT_NE(cachedDescriptor(installedDescriptor, false), nullptr);
    writeFile(installedDescriptor, "files: [ unreadable\n");
    tree->writeMetadescriptor({ { Gamma, QString(), {}, "2.0", tree->publish("gamma", newGamma()) } });
    start();
    runOnce();
    // The result is kept and asserted later, because a failing ASSERT_TRUE leaves the test at once
    // and the cache entry would stay behind.
    const bool validatedOne = waitValidated(1);
    removeCachedDescriptor(installedDescriptor);
    ASSERT_TRUE(validatedOne);

    // The first two requests are the metadescriptor and the package descriptor. The rest must be
    // just the two new contents; a request for "same.dat" or for the archive would mean that the
    // installed descriptor was not used.
    QStringList files = fetched().mid(2);
    files.sort();
    QStringList expected { "gamma/" + vek::test::sha256Hex("new content"), "gamma/" + vek::test::sha256Hex("twin") };
    expected.sort();
    EXPECT_EQ(files, expected);
    ASSERT_EQ(newRows(Gamma).size(), 1);
    EXPECT_EQ(newRows(Gamma).at(0).state, qint32(PackageState::Downloaded));
    EXPECT_EQ(problemIds(), QList<quint64>());
}

// The changed files are requested before the pool copies the unchanged ones: the open of an installed file
// is held until a changed file has been requested (or, failing that, for 10 s).
TEST_F(UpdateDownloaderTest, ChangedFilesAreFetchedWhileThePoolCopies)
{
    installGamma();
    const QString unchanged = QDir(QDir(databases->packagesDir()).filePath(Gamma + QStringLiteral("_OLD000")))
                                  .absoluteFilePath(vek::test::sha256Hex("unchanged"));
    vek::test::HeldFile held(unchanged, vek::test::HeldFile::Opens);
    // Where opening the file cannot be held back, the order of the two steps cannot be shown, so
    // the test is skipped.
    if (!held.holds())
        GTEST_SKIP() << held.skipReason();
    tree->writeMetadescriptor({ { Gamma, QString(), {}, "2.0", tree->publish("gamma", newGamma()) } });
    const QString changed = "gamma/" + vek::test::sha256Hex("new content");

    std::atomic<bool> requestedBeforeCopy { false };
    std::atomic<bool> copyHeld { false };
    // Works beside the test's thread, which is waiting in runOnce(). The first wait shows that a
    // changed file was requested while the copy could not proceed, the second that the pool really
    // came to the held file. The file is released even when a wait runs out, so that the run can
    // end and the test can report which of the two was missing.
    std::thread releaser([&] {
        requestedBeforeCopy = vek::test::waitUntil([&] { return fetched().contains(changed); }, 10000);
        copyHeld = held.waitForArrival(20000);
        held.release();
    });
    start();
    runOnce();
    const bool validatedOne = waitValidated(1);
    // Joined before the first assertion that could leave the test, since destroying a thread that
    // is still joinable terminates the process.
    releaser.join();
    ASSERT_TRUE(validatedOne);

    EXPECT_TRUE(requestedBeforeCopy.load());
    EXPECT_TRUE(copyHeld.load());
    ASSERT_EQ(newRows(Gamma).size(), 1);
    EXPECT_EQ(newRows(Gamma).at(0).state, qint32(PackageState::Downloaded));
    EXPECT_EQ(problemIds(), QList<quint64>());
}

TEST_F(UpdateDownloaderTest, FailuresEndThePackageAndExtractNothing)
{
    // How the failure shows in the package table. Removed: the row is gone again and 614 is
    // logged. Failed: the row stays as DownloadFailed and 1097 is logged. NoRow: the
    // metadescriptor itself was refused, so no row was ever made.
    enum class PoolCall { Removed, Failed, NoRow };
    struct Row
    {
        const char *name;
        // Called after the row's own SetUp() and start(), so it acts on that row's tree, server
        // and downloader and not on those that existed when the table was built.
        std::function<void()> arrange;
        quint64 logged; // the record that names the failure
        PoolCall poolCall;
    };
    const auto betaEntry = [this](const UpdateTree::Descriptor &descriptor) {
        tree->writeMetadescriptor({ { Beta, QString(), {}, "1.0", descriptor } });
    };
    HttpTestServer::Response notFound;
    notFound.status = 404;
    const auto beta = [] { return databasePackage(Beta, "1.0").addFile("b.dat", "beta"); };
    const Row rows[] = {
        { "descriptor hash mismatch",
            [&] {
                UpdateTree::Descriptor d = tree->publish("beta", beta());
                // Only the hash in the entry is wrong; the served descriptor is intact and signed.
                d.hash = vek::test::sha256Hex("other");
                betaEntry(d);
            },
            283, PoolCall::Removed },
        { "upper-case expected hash",
            [&] {
                UpdateTree::Descriptor d = tree->publish("beta", beta());
                // The digits are right and only their case differs, so this row fixes that hashes
                // are compared case-sensitively.
                d.hash = d.hash.toUpper();
                betaEntry(d);
            },
            283, PoolCall::Removed },
        { "descriptor signature broken",
            [&] {
                UpdateTree::Descriptor d = tree->publish("beta", beta());
                const QString path = QDir(tree->root()).filePath(d.url);
                QByteArray text = readFile(path);
                text.replace("package_version: 1.0", "package_version: 1.1");
                writeFile(path, text);
                // The hash is taken from the altered text, so the hash check does not catch the
                // change and the broken signature has to.
                d.hash = vek::test::sha256Hex(text);
                betaEntry(d);
            },
            283, PoolCall::Removed },
        { "unsigned metadescriptor",
            [&] {
                tree->writeMetadescriptor(
                    { { Beta, QString(), {}, "1.0", tree->publish("beta", beta()) } }, TestPackage::Signing::Unsigned);
            },
            282, PoolCall::NoRow },
        { "metadescriptor missing (404)", [] {}, 282, PoolCall::NoRow },
        { "descriptor 404",
            [&] {
                betaEntry(tree->publish("beta", beta()));
                setAnswer("beta/packagedescriptor.yml", notFound);
            },
            838, PoolCall::Failed },
        { "archive 404",
            [&] {
                betaEntry(tree->publish("beta", beta()));
                setAnswer("beta/package.zip", notFound);
            },
            838, PoolCall::Failed },
        { "archive stalls",
            [&] {
                betaEntry(tree->publish("beta", beta()));
                // Announces 1000 bytes, sends 2 and then goes quiet. The download must be given up
                // after the stall time of 1500 ms, not wait for the remaining 998 bytes.
                HttpTestServer::Response stall;
                stall.body = "PK";
                stall.contentLength = 1000;
                stall.stall = true;
                setAnswer("beta/package.zip", stall);
            },
            838, PoolCall::Failed },
        { "archive longer than its stated size",
            [&] {
                betaEntry(tree->publish("beta", beta()));
                HttpTestServer::Response longer;
                // The genuine archive comes first and 4096 bytes follow it, so the beginning is
                // right and only the length gives it away.
                longer.body = readFile(QDir(tree->root()).filePath("beta/package.zip")) + QByteArray(4096, 'x');
                setAnswer("beta/package.zip", longer);
            },
            838, PoolCall::Failed },
        { "descriptor past the cap",
            [&] {
                betaEntry(tree->publish("beta", beta()));
                HttpTestServer::Response huge;
                // One byte more than the cap, the smallest size that must be refused.
                huge.body = QByteArray(UpdateDownloader::MaxDescriptorBytes + 1, '#');
                setAnswer("beta/packagedescriptor.yml", huge);
            },
            838, PoolCall::Failed },
        { "metadescriptor past the cap",
            [&] {
                // Valid and signed but for the comment that pads it past the cap.
                HttpTestServer::Response huge;
                huge.body = readFile(
                    tree->writeMetadescriptor({ { Beta, QString(), {}, "1.0", tree->publish("beta", beta()) } }));
                // The padding alone is the cap plus three bytes for "# " and the newline, so the
                // result is too long whatever the signed part measures.
                huge.body += "# " + QByteArray(UpdateDownloader::MaxDescriptorBytes, 'x') + '\n';
                setAnswer("metadescriptor.yml", huge);
            },
            282, PoolCall::NoRow },
        { "free space equal to the need",
            [&] {
                const TestPackage package = beta();
                betaEntry(tree->publish("beta", package));
                const qint64 archiveSize = QFileInfo(QDir(tree->root()).filePath("beta/package.zip")).size();
                // The need is the archive plus its unpacked content. With an archive of 300 bytes
                // and the 4 bytes of b.dat both sides are 304, and hasFreeSpace() refuses because
                // 304 is not smaller than 304.
                downloader->freeBytes.store(archiveSize + package.files.at(0).listedSize());
            },
            283, PoolCall::Removed },
        { "tampered archive of a file package",
            [&] {
                // An entry the descriptor does not list, which an extraction would write into the folder; the
                // archive's size and hash are those the descriptor states, so only its entries tell.
                QList<vek::test::ZipEntry> entries = beta().archiveEntries();
                entries.append(vek::test::ZipEntry { "extra", "foreign" });
                const QString tampered = tmp.filePath(QStringLiteral("r%1/tampered.zip").arg(rounds));
                vek::test::writeZip(tampered, entries);
                const QByteArray bytes = readFile(tampered);
                // The descriptor is built and signed anew with the tampered archive's size and
                // hash, so those checks pass.
                TestPackage package = beta();
                package.set("archive.size", QString::number(bytes.size()))
                    .set("archive.hash", vek::test::sha256Hex(bytes));
                betaEntry(tree->publish("beta", package));
                // Has to follow publish(), which puts the package's own archive at this path.
                writeFile(QDir(tree->root()).filePath("beta/package.zip"), bytes);
            },
            305, PoolCall::Failed },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        start();
        row.arrange();
        runOnce();
        // What the pool was asked settles before the run ends; a validation it started shows here.
        settleDownloader();

        EXPECT_TRUE(idsOf().contains(row.logged)) << idsOf().size();
        EXPECT_FALSE(status.updateInProgress.load());
        EXPECT_FALSE(status.downloadInProgress.load());
        const QList<FakeEngineTable::PackageRow> rowsOfBeta = newRows(Beta);
        // Rows and records are checked together, so a failure that is logged but leaves the wrong
        // state in the table is noticed too.
        switch (row.poolCall) {
        case PoolCall::NoRow:
            EXPECT_TRUE(rowsOfBeta.isEmpty());
            break;
        case PoolCall::Removed:
            EXPECT_TRUE(rowsOfBeta.isEmpty());
            EXPECT_TRUE(idsOf().contains(614));
            break;
        case PoolCall::Failed:
            ASSERT_EQ(rowsOfBeta.size(), 1);
            EXPECT_EQ(newRows(Beta).at(0).state, qint32(PackageState::DownloadFailed));
            EXPECT_TRUE(idsOf().contains(1097));
            break;
        }
        // Nothing was extracted anywhere below the database root.
        QDirIterator files(databases->packagesDir(), QDir::Files, QDirIterator::Subdirectories);
        // Extraction would leave b.dat under its hash or the foreign entry under its own name.
        // Other files are not objected to, as a failed package may keep what was downloaded.
        while (files.hasNext()) {
            const QString name = QFileInfo(files.next()).fileName();
            EXPECT_NE(name, vek::test::sha256Hex("beta"));
            EXPECT_NE(name, QStringLiteral("extra"));
        }
        expectNoPasswordLogged();
    }
}

// A validly signed descriptor of another engine, version or content type than its metadescriptor entry
// names (an older one that a mirror still serves) is not recorded as the package the row was made for.
TEST_F(UpdateDownloaderTest, DescriptorMustNameItsMetadescriptorEntry)
{
    struct Row
    {
        const char *name;
        TestPackage served; // at the URL of Beta's database entry for version 2.0
        bool accepted;
    };
    // Gives each variant the same content, so that the rows differ just in engine, version or
    // content type.
    const auto files = [](TestPackage package) { return package.addFile("b.dat", "beta"); };
    const Row rows[] = {
        { "matching", files(databasePackage(Beta, "2.0")), true },
        { "older version", files(databasePackage(Beta, "1.0")), false },
        { "other engine", files(databasePackage(Alpha, "2.0")), false },
        { "other content type", files(TestPackage().set("engine.id", Beta).set("package_version", "2.0")), false },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        UpdateTree::Descriptor served = tree->publish("beta", row.served);
        // No hash to compare: the entry itself decides.
        served.hash.clear();
        tree->writeMetadescriptor({ { Beta, QString(), {}, "2.0", served } });
        start();
        runOnce();

        if (row.accepted) {
            ASSERT_TRUE(waitValidated(1));
            ASSERT_EQ(newRows(Beta).size(), 1);
            EXPECT_EQ(newRows(Beta).at(0).state, qint32(PackageState::Downloaded));
            EXPECT_EQ(problemIds(), QList<quint64>());
            continue;
        }
        settleDownloader();
        // Exactly one problem may be logged: the refusal must not set off further errors in the
        // pool or the HTTP downloader.
        EXPECT_EQ(problemIds(), QList<quint64>({ 283 }));
        EXPECT_TRUE(textOf(283, "message").startsWith("Package descriptor does not match its metadescriptor entry"))
            << textOf(283, "message").toStdString();
        EXPECT_TRUE(idsOf().contains(614));
        EXPECT_TRUE(table.packages().isEmpty());
        // Neither root may hold even an empty folder. The engine root is checked as well because
        // one row serves an engine package in place of a database.
        EXPECT_EQ(QDir(databases->packagesDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
        EXPECT_EQ(QDir(engines->packagesDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
        // The archive was not requested, so the mismatch was found from the descriptor alone.
        EXPECT_EQ(fetched(), QStringList({ "metadescriptor.yml", "beta/packagedescriptor.yml" }));
        EXPECT_FALSE(status.updateInProgress.load());
    }
}

TEST_F(UpdateDownloaderTest, UnknownFinishedFileIsDeleted)
{
    start();
    const QString stray = tmp.writeFile("stray/file.bin", "stray");
    // Made with new and not deleted here, because the resource is handed over to the slot. The
    // downloader never asked for this URL, so it has no package to assign the file to.
    auto *file = new QFile(stray);
    auto *resource = new vek::DownloadResource(QUrl("https://127.0.0.1/stray"), file);
    {
        // The resource made here is handed over by Qt's queue, out of ThreadSanitizer's sight.
        const vek::SanitizerCallerHop hop(resource);
        QMetaObject::invokeMethod(downloader.get(), [this, resource] {
            vek::sanitizerAcquire(resource);
            downloader->fileReceived_slot(resource);
        });
    }
    // Without a connection type Qt queues the call to the downloader's thread, so the slot may not
    // have run yet. Settling waits for it.
    settleDownloader();
    EXPECT_EQ(problemIds(), QList<quint64>({ 285 }));
    EXPECT_EQ(textOf(285, "file"), stray);
    EXPECT_FALSE(QFile::exists(stray));
    EXPECT_TRUE(table.packages().isEmpty());
}

// Records of one id logged so far.
int countOf(vek::test::RecordingOutput *log, quint64 msgid)
{
    EXPECT_TRUE(log->settle());
    return int(log->recordsWithId(msgid).size());
}

TEST_F(UpdateDownloaderTest, DisabledPeriodsHoldBackOnlyAutomaticRuns)
{
    start();
    // The clock stands on a Monday at noon.
    ASSERT_EQ(clock.now().date().dayOfWeek(), 1);
    // From day 1 to day 1, minute 11 * 60 = 660 to minute 13 * 60 = 780. Noon is minute 720 and
    // lies inside.
    downloader->setDisabledUpdatePeriods({ { 1, 1, 11 * 60, 13 * 60 } });
    struct Row
    {
        const char *name;
        bool manual;
        QDateTime at;
        bool runs;
    };
    const QDateTime inside = clock.now();
    // Two hours later is 14:00, an hour past the end of the period.
    const QDateTime outside = inside.addSecs(2 * 3600);
    const Row rows[] = {
        { "manual run inside", true, inside, true },
        { "automatic run inside", false, inside, false },
        { "automatic run outside", false, outside, true },
        { "manual run outside", true, outside, true },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared for each row, so the counts below belong to this signal alone.
        log->clear();
        clock.set(row.at);
        emit downloader->update_signal(row.manual);
        settleDownloader();
        // Record 281 marks a run that started and 3667 one that was held back. Each signal must
        // lead to exactly one of them.
        EXPECT_EQ(countOf(log, 281), row.runs ? 1 : 0);
        EXPECT_EQ(countOf(log, 3667), row.runs ? 0 : 1);
        if (!row.runs) {
            EXPECT_EQ(textOf(3667, "packages left"), "0");
        }
    }
}

TEST_F(UpdateDownloaderTest, PeriodChangesRestartTheTimerOnlyWhenTheyChange)
{
    start();
    const qint64 now = clock.now().toMSecsSinceEpoch();
    struct Row
    {
        const char *name;
        quint32 minutes;
        int runs; // runs started so far
        qint64 nextIn; // ms after now; 0: none scheduled
    };
    // The log is not cleared between rows, so the run counts add up. 2^31 minutes in milliseconds
    // do not fit an int, and the timer is set to 2147483647 ms, about 24.8 days. The largest
    // quint32 ends at the same limit, so it counts as unchanged and starts no run.
    const Row rows[] = {
        { "first period: timer and a run at once", 5, 1, 5 * 60000 },
        { "same period: nothing", 5, 1, 5 * 60000 },
        { "new period: timer and a run", 7, 2, 7 * 60000 },
        // QTimer counts in int milliseconds.
        { "2^31 minutes: the timer at the int limit", quint32(1) << 31, 3, std::numeric_limits<int>::max() },
        { "UINT32_MAX minutes: the same timer, nothing", std::numeric_limits<quint32>::max(), 3,
            std::numeric_limits<int>::max() },
        { "0: timer stopped", 0, 3, 0 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        downloader->setAutoUpdatePeriod(row.minutes);
        settleDownloader();
        EXPECT_EQ(countOf(log, 281), row.runs);
        // For 5 minutes the time must lie after now + 240000 and no later than now + 315000: the
        // period less one minute, and the period plus a twentieth.
        const qint64 next = status.nextUpdateTime.load();
        if (row.nextIn == 0) {
            EXPECT_EQ(next, 0);
        } else {
            // The timer's remaining time, taken as the run started; a coarse timer may fire 5 % late.
            EXPECT_LE(next, now + row.nextIn + row.nextIn / 20);
            EXPECT_GT(next, now + row.nextIn - 60000);
        }
    }
    // A stopped timer schedules nothing for the runs that follow.
    status.nextUpdateTime.store(-1);
    // The -1 stored before this run is a value the run has to overwrite, so the 0 below must come
    // from the run and not from the last row.
    runOnce();
    EXPECT_EQ(status.nextUpdateTime.load(), 0);
}

TEST_F(UpdateDownloaderTest, AtMostAThousandInFlightAndNoRunWhileDownloading)
{
    installGamma();
    TestPackage many = databasePackage(Gamma, "2.0");
    // One file more than may be in flight. Each has content of its own and so a hash of its own;
    // equal contents would be fetched once and the limit would not be reached.
    for (int i = 0; i < UpdateDownloader::MaxInFlight + 1; ++i)
        many.addFile(QStringLiteral("f%1").arg(i), QByteArray::number(i));
    const UpdateTree::Descriptor gamma = tree->publish("gamma", many);
    tree->writeMetadescriptor({ { Gamma, QString(), {}, "2.0", gamma } });
    // The files never arrive.
    HttpTestServer::Response silent;
    // The server does not answer these requests, so each keeps its place in flight until the
    // teardown.
    silent.silent = true;
    for (const TestPackage::File &file : many.files)
        setAnswer("gamma/" + file.listedHash(), silent);
    // Each start is logged with every URL in flight and queued: only the records asked for here.
    Log::Logger::instance()->removeAllOutputs();
    log = vek::test::RecordingOutput::install(Log::Info, Log::parseOverrides({ "281:info", "468:info" }));
    start();
    // Set after start(), which creates the HTTP downloader. With the default stall time the silent
    // downloads would soon fail and make room for the last file.
    http->stallMs.store(120000);

    emit downloader->update_signal(true);
    // The descriptor, then the files.
    ASSERT_TRUE(vek::test::waitUntil([this] { return downloader->started.load() > UpdateDownloader::MaxInFlight; }));
    settleDownloader();
    // The descriptor makes 1, and the files fill the limit. The last file has to stay queued,
    // because none of those before it ends.
    EXPECT_EQ(downloader->started.load(), 1 + UpdateDownloader::MaxInFlight);
    EXPECT_TRUE(status.updateInProgress.load());

    emit downloader->update_signal(true);
    settleDownloader();
    // The second signal started nothing: there is still one start record, and 468 is logged in its
    // place. Its count equals the limit, so it covers the downloads in flight and not the queued
    // one.
    EXPECT_EQ(countOf(log, 281), 1);
    EXPECT_EQ(textOf(468, "packages left"), QString::number(UpdateDownloader::MaxInFlight));
}

TEST_F(UpdateDownloaderTest, MetadescriptorUrlResolvesAgainstTheUpdateUrl)
{
    struct Row
    {
        const char *name;
        QString relative;
        const char *requested;
    };
    const Row rows[] = {
        { "relative keeps the base path", "lists/meta.yml", "/updates/lists/meta.yml" },
        { "rooted replaces the path", "/root/meta.yml", "/root/meta.yml" },
        { "absolute replaces the whole URL", "absolute", "/elsewhere/meta.yml" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        // The word "absolute" is a marker, as the real URL can be formed only once this row's
        // server exists. The pool is made before start(), which then keeps it.
        makePool(row.relative == "absolute" ? server->url("/elsewhere/meta.yml") : QUrl(row.relative));
        start();
        runOnce();
        // The tree has no metadescriptor, so the 404 ends the run after this one request.
        ASSERT_EQ(server->requestCount(), 1);
        EXPECT_EQ(server->requests().at(0).target, QByteArray(row.requested));
    }
}

TEST_F(UpdateDownloaderTest, PickupFolderIsWatchedWithTheCurrentPeriods)
{
    start();
    const QString pickup = tmp.filePath(QStringLiteral("pickup%1").arg(rounds));
    // A short interval, so that the watcher notices the new files within the test's wait.
    onDownloaderThread([this] { downloader->watcher()->setCheckInterval(50); });
    // Set up inside a disabled period; the periods that follow reach the watcher.
    downloader->setDisabledUpdatePeriods({ { 1, 7, 0, 1439 } });
    downloader->setPickupFolder(pickup, true);
    settleDownloader();
    downloader->setDisabledUpdatePeriods({});
    settleDownloader();
    QString watched;
    onDownloaderThread([this, &watched] { watched = downloader->watcher()->folderPath(); });
    EXPECT_EQ(watched, pickup);

    const QString descriptor = enginePackage().write(pickup);
    // The row must reach Downloaded, and both files must leave the pickup folder, because it was
    // set up with removal after import. Row and files change while the test looks on, so the
    // conditions are polled together.
    ASSERT_TRUE(vek::test::waitUntil([&] {
        const QList<FakeEngineTable::PackageRow> rows = newRows(Alpha);
        return rows.size() == 1 && rows.at(0).state == qint32(PackageState::Downloaded) && !QFile::exists(descriptor)
            && !QFile::exists(QDir(pickup).filePath("package.zip"));
    }));

    // Once watching has stopped, the watcher must report an empty folder path.
    emit downloader->stopWatching_signal();
    settleDownloader();
    onDownloaderThread([this, &watched] { watched = downloader->watcher()->folderPath(); });
    EXPECT_EQ(watched, QString());
}

TEST_F(UpdateDownloaderTest, NewUpdateUrlServesTheNextRun)
{
    start();
    runOnce();
    // The HTTP downloader keeps running; the new URL replaces the old one between two runs.
    downloader->setUpdateUrl(server->url("/mirror"));
    runOnce();
    const QList<HttpTestServer::Request> requests = server->requests();
    // Each run ends with the 404 for its metadescriptor, so two runs make exactly two requests,
    // one below each URL.
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests.at(0).target, "/updates/metadescriptor.yml");
    EXPECT_EQ(requests.at(1).target, "/mirror/metadescriptor.yml");
}

} // namespace
