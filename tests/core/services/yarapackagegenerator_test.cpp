#include "core/services/yarapackagegenerator.h"

#include "../../common/update/poolfixture.h"
#include "common/base/exception.h"
#include "common/base/sanitizerannotations.h"
#include "common/base/serviceregistry.h"
#include "common/update/packagedescriptor.h"
#include "core/engine/updatepool.h"
#include "fakes/fakeyaratable.h"
#include "gate.h"
#include "httptestserver.h"
#include "manualclock.h"
#include "packagefixture.h"
#include "waituntil.h"

#include <QProcess>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>

#include <sys/stat.h>

namespace {

using vek::core::YaraPackageGenerator;
using vek::test::FakeDbpg;
using vek::test::HttpTestServer;
using vek::test::sha256Hex;
using vek::test::waitUntil;
using vek::test::ZipEntry;

const QString Category = QStringLiteral("core.yaragenerator");
const QString DescriptorName = QStringLiteral("packagedescriptor.yml");
constexpr int GenerationMs = 30000;

// Copies of local files of one name fail, and so does hashing those of another (root reads every file);
// every copy is recorded. Once the file at a path of afterHash is hashed, its action changes the source, as
// one who can write the source could between two steps of the generator.
class TestGenerator : public YaraPackageGenerator
{
public:
    using YaraPackageGenerator::YaraPackageGenerator;

    QString failingCopy;
    QString failingHash;
    QMap<QString, std::function<void()>> afterHash;

    QStringList copied() const
    {
        const std::lock_guard<std::mutex> locker(m_mutex);
        return m_copied;
    }

protected:
    bool copyFile(QFile &source, const QString &path, const QString &destination) override
    {
        if (QFileInfo(path).fileName() == failingCopy)
            return false;
        const std::lock_guard<std::mutex> locker(m_mutex);
        m_copied.append(path);
        return YaraPackageGenerator::copyFile(source, path, destination);
    }
    QString hashLocalFile(QFile &file, const QString &path) override
    {
        if (QFileInfo(path).fileName() == failingHash)
            throw vek::Exception(QStringLiteral("Can not read ") + path);
        const QString hash = YaraPackageGenerator::hashLocalFile(file, path);
        if (const auto action = afterHash.constFind(path); action != afterHash.cend())
            action.value()();
        return hash;
    }

private:
    mutable std::mutex m_mutex;
    QStringList m_copied;
};

// One listed file: its entry name and content.
struct Entry
{
    QString name;
    QByteArray content;
};

// What one generation from the sources should leave: the sources stamped with the time, stored issues by
// source, the generator's log ids in order, the entries of the handed package (none handed when handedOver
// is false) and the fields of each skipped link's warning ("file=…|reason=…", in any order).
struct Outcome
{
    QVariantList sources;
    QStringList stamped;
    QList<Entry> entries;
    QMap<QString, QString> issues;
    QList<quint64> ids;
    bool handedOver = true;
    QStringList skippedLinks = {};
};

QString skippedLink(const QString &path, const char *reason)
{
    return QStringLiteral("file=%1|reason=%2").arg(path, QString::fromLatin1(reason));
}

// The stored text of issues of one severity.
QString issues(const QString &severity, const QStringList &messages)
{
    QStringList objects;
    for (const QString &message : messages)
        objects.append(QStringLiteral(R"({"message":"%1","severity":"%2"})").arg(message, severity));
    return QLatin1Char('[') + objects.join(QLatin1Char(',')) + QLatin1Char(']');
}

// What lies at path, file or folder, gives way to a link to target, or to a FIFO without a target.
void replaceEntry(const QString &path, const QString &target = QString())
{
    if (QFileInfo(path).isDir())
        EXPECT_TRUE(QDir(path).removeRecursively()) << path.toStdString();
    else
        EXPECT_TRUE(QFile::remove(path)) << path.toStdString();
    if (target.isEmpty())
        EXPECT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0) << path.toStdString();
    else
        EXPECT_TRUE(QFile::link(target, path)) << path.toStdString();
}

QByteArray randomBytes(int size, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &b : bytes)
        b = char(random.bounded(256));
    return bytes;
}

class YaraPackageGeneratorTest : public vek::test::PackageTablesFixture
{
protected:
    void SetUp() override
    {
        PackageTablesFixture::SetUp();
        installPackageTables();
        yara.install(fake());
        clock.set(QDateTime(QDate(2024, 3, 1), QTime(8, 30, 15, 250), Qt::UTC));
        feature = std::make_unique<vek::core::YaraRulesFeature>(&clock);
        feature->init(&manager);
        engines = std::make_unique<vek::update::PackageDb>(tmp.mkdir("engines"), vek::update::ContentType::Engine);
        databases
            = std::make_unique<vek::update::PackageDb>(tmp.mkdir("databases"), vek::update::ContentType::Database);
        pool = std::make_unique<vek::core::UpdatePool>(QDir(engines->packagesDir()), QDir(databases->packagesDir()),
            vek::update::RemoteFile(), engines.get(), databases.get(), auditLog.get());
        pool->initDatabases(&manager);
        table.install(fake());
        pool->start();
        ASSERT_TRUE(waitUntil([this] { return pool->isRunning(); }));
        server.setHandler([this](const HttpTestServer::Request &request) { return answer(request); });
        server.start();
        registry.add(feature.get());
        registry.add(pool.get());
        workDir = tmp.mkdir("work");
    }
    void TearDown() override
    {
        if (generator)
            generator->stopAndWait();
        generator.reset();
        if (pool && pool->isRunning())
            pool->stopAndWait();
        pool.reset();
        feature.reset();
        engines.reset();
        databases.reset();
        auditLog.reset();
        fake().reset();
        PackageTablesFixture::TearDown();
    }

    // Wired as the host wires it.
    void startGenerator(vek::ServiceRegistry *withRegistry, const QString &folder)
    {
        generator
            = std::make_unique<TestGenerator>(server.url().toString(), QDir(folder), withRegistry, &clock, limits);
        generator->failingCopy = failingCopy;
        generator->failingHash = failingHash;
        generator->afterHash = afterHash;
        QObject::connect(generator.get(), &YaraPackageGenerator::generatePackage_signal, generator.get(),
            &YaraPackageGenerator::generatePackage_slot, Qt::QueuedConnection);
        QObject::connect(generator.get(), &YaraPackageGenerator::processNextSource_signal, generator.get(),
            &YaraPackageGenerator::processNextSource_slot, Qt::QueuedConnection);
        QObject::connect(generator.get(), &vek::HttpDownloader::downloadDone_signal, generator.get(),
            &YaraPackageGenerator::httpSourceFetched_slot);
        generator->init();
        generator->start();
        ASSERT_TRUE(waitUntil([this] { return generator->isRunning(); }));
    }
    void startGenerator() { startGenerator(&registry, workDir); }

    // Runs one generation to its end: the reset of the stored issues shows it has begun, the removal of its
    // folder that it has ended. A generation that does not end ends the test program: its thread still works
    // on the test's objects and cannot be stopped.
    void generate(const char *what)
    {
        const int resets = yara.count("yara.resetIssuesQuery");
        emit generator->generatePackage_signal();
        if (waitUntil(
                [&] { return yara.count("yara.resetIssuesQuery") > resets && workFolders().isEmpty(); }, GenerationMs))
            return;
        std::fprintf(stderr, "FAILED: %s: the generation did not end within %d ms\n", what, GenerationMs);
        std::fflush(stderr);
        std::_Exit(1);
    }

    QStringList workFolders() const { return QDir(workDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot); }
    QStringList packageFolders() const
    {
        return QDir(databases->packagesDir())
            .entryList({ YaraPackageGenerator::engineId() + "_*" }, QDir::Dirs, QDir::Name);
    }

    // Writes the files below tmp/name and answers the folder's path.
    QString tree(const QString &name, const QList<Entry> &files) const
    {
        const QString root = tmp.mkdir(name);
        for (const Entry &file : files)
            tmp.writeFile(name + "/" + file.name, file.content);
        return root;
    }
    // Answers the body at /name, sent as response says.
    QString serve(const QString &name, const QByteArray &body, HttpTestServer::Response response = {})
    {
        response.body = body;
        const std::lock_guard<std::mutex> locker(servedMutex);
        served.insert(("/" + name).toUtf8(), response);
        return server.url("/" + name).toString();
    }
    QString serveZip(const QString &name, const QList<ZipEntry> &entries, const HttpTestServer::Response &response = {})
    {
        const QString path = tmp.filePath(name);
        vek::test::writeZip(path, entries);
        return serve(name, tmp.readFile(name), response);
    }
    HttpTestServer::Response answer(const HttpTestServer::Request &request)
    {
        if (request.target == "/held.zip")
            held.pass();
        const std::lock_guard<std::mutex> locker(servedMutex);
        if (!served.contains(request.target)) {
            HttpTestServer::Response response;
            response.status = 404;
            return response;
        }
        return served.value(request.target);
    }

    static QVariantList source(const QString &where, const QString &type, const QString &status = "enabled")
    {
        return { where, type, status, 0 };
    }

    // The ids the generator logged since the last clear, in order.
    QList<quint64> generatorIds()
    {
        EXPECT_TRUE(log->settle());
        QList<quint64> ids;
        for (const auto &record : log->records()) {
            if (record->category == Category)
                ids.append(record->msgid);
        }
        return ids;
    }

    // Checks the handed folder: every file but the descriptor named by its SHA-256 as sha256sum computes
    // it, one file per distinct content, and the descriptor as the pool read it.
    void expectPackage(const QString &folder, const QList<Entry> &entries)
    {
        const QDir dir(folder);
        QStringList expected;
        QStringList listed;
        for (const Entry &entry : entries) {
            const QString hash = sha256Hex(entry.content);
            if (!expected.contains(hash))
                expected.append(hash);
            listed.append(QStringLiteral("%1|%2|%3").arg(entry.name, hash).arg(entry.content.size()));
        }
        expected.sort();
        listed.sort();

        QStringList files
            = dir.entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
        ASSERT_TRUE(files.removeOne(DescriptorName)) << files.join(',').toStdString();
        EXPECT_EQ(files, expected);
        if (!files.isEmpty()) {
            QProcess sums;
            sums.setWorkingDirectory(folder);
            sums.start("/usr/bin/sha256sum", files);
            ASSERT_TRUE(sums.waitForFinished(30000));
            // Each line is the digest, two blanks and the file's name.
            QStringList named;
            QStringList computed;
            for (const QByteArray &line : sums.readAllStandardOutput().split('\n')) {
                if (line.isEmpty())
                    continue;
                named.append(QString::fromLatin1(line.mid(66)));
                computed.append(QString::fromLatin1(line.left(64)));
            }
            EXPECT_EQ(named, files);
            EXPECT_EQ(computed, files);
        }

        vek::update::PackageDescriptor descriptor(dir.filePath(DescriptorName), true);
        ASSERT_NO_THROW(descriptor.parse());
        EXPECT_EQ(descriptor.engineId(), "yara_5_linux");
        EXPECT_EQ(descriptor.contentType(), vek::update::ContentType::Database);
        EXPECT_EQ(descriptor.updateMethod(), vek::update::UpdateMethod::File);
        EXPECT_EQ(descriptor.packageVersion(), QString::number(clock.now().toMSecsSinceEpoch()));
        QStringList read;
        for (const vek::update::FileInfo &file : descriptor.files()) {
            read.append(QStringLiteral("%1|%2|%3").arg(file.name, file.hash).arg(file.size));
            EXPECT_EQ(file.url, "");
        }
        read.sort();
        EXPECT_EQ(read, listed);
    }

    void expectOutcome(const char *what, const Outcome &outcome)
    {
        const QStringList before = packageFolders();
        const qsizetype stampsBefore = yara.times().size();
        log->settle();
        log->clear();
        yara.setSources(outcome.sources);
        generate(what);
        QStringList stamped;
        for (const auto &time : yara.times().mid(stampsBefore))
            stamped.append(time.first);
        EXPECT_EQ(stamped, outcome.stamped);
        EXPECT_EQ(yara.issues(), outcome.issues);
        EXPECT_EQ(generatorIds(), outcome.ids);
        QStringList skipped;
        for (const auto &record : log->records()) {
            if (record->msgid != 3271)
                continue;
            QStringList fields;
            for (const auto &field : record->params)
                fields.append(field.first + "=" + field.second);
            skipped.append(fields.join('|'));
        }
        skipped.sort();
        QStringList expectedSkipped = outcome.skippedLinks;
        expectedSkipped.sort();
        EXPECT_EQ(skipped, expectedSkipped);
        QStringList added = packageFolders();
        for (const QString &folder : before)
            added.removeOne(folder);
        ASSERT_EQ(added.size(), outcome.handedOver ? 1 : 0);
        if (outcome.handedOver)
            expectPackage(QDir(databases->packagesDir()).filePath(added.first()), outcome.entries);
    }

    // An HTTP source at url, then a local one that is always copied. Without an issue the HTTP source's
    // entries (named as in its archive) are packaged; with one, none of them, and its refusal, when not 0, is
    // logged once.
    void expectHttpSource(const char *what, const QString &url, const QList<Entry> &entries, const QString &issue,
        quint64 refusal, const QList<quint64> &ids)
    {
        const QString kept = tree("kept", { { "k.yar", "k" } });
        Outcome outcome { { source(url, "http"), source(kept, "local") }, { url, kept }, { { "source0/k.yar", "k" } },
            {}, ids };
        if (issue.isEmpty()) {
            for (const Entry &entry : entries)
                outcome.entries.append({ "source1/" + entry.name, entry.content });
        } else {
            outcome.issues.insert(url, issues("warning", { issue }));
        }
        expectOutcome(what, outcome);
        if (refusal != 0) {
            EXPECT_EQ(log->recordsWithId(refusal).size(), 1);
        }
    }

    vek::test::FakeYaraTable yara;
    vek::test::ManualClock clock;
    std::unique_ptr<vek::core::YaraRulesFeature> feature;
    std::unique_ptr<vek::update::PackageDb> engines;
    std::unique_ptr<vek::update::PackageDb> databases;
    std::unique_ptr<vek::core::UpdatePool> pool;
    vek::ServiceRegistry registry;
    HttpTestServer server;
    std::mutex servedMutex;
    QMap<QByteArray, HttpTestServer::Response> served;
    vek::test::Gate held;
    QString workDir;
    QString failingCopy;
    QString failingHash;
    QMap<QString, std::function<void()>> afterHash;
    vek::core::YaraSourceLimits limits;
    std::unique_ptr<TestGenerator> generator;
};

TEST_F(YaraPackageGeneratorTest, GenerationsFromRuleSources)
{
    failingHash = "bad.yar";
    const QString notFolder = tmp.writeFile("single.yar", "rule single {}");
    const QString missing = tmp.filePath("missing");
    const QByteArray big = randomBytes(4096, 7);
    const QString unreadable = tree("unreadable", { { "good.yar", "good" }, { "bad.yar", "bad" } });
    const QString outside = tree("outside", { { "secret.yar", "secret" }, { "dir/x.yar", "x" } });
    const QString links = tree("links", { { "a.yar", "a" }, { "sub/b.yar", "b" } });
    ASSERT_TRUE(QFile::link(outside + "/secret.yar", links + "/out.yar"));
    ASSERT_TRUE(QFile::link("/proc/self/clear_refs", links + "/proc.yar"));
    ASSERT_TRUE(QFile::link(links + "/sub/b.yar", links + "/in.yar"));
    ASSERT_TRUE(QFile::link(outside + "/dir", links + "/outdir"));
    ASSERT_TRUE(QFile::link(links + "/sub", links + "/indir"));
    ASSERT_TRUE(QFile::link(tmp.filePath("missing.yar"), links + "/dangling.yar"));
    const QString loop = tree("loop", { { "a.yar", "a" }, { "sub/b.yar", "b" } });
    ASSERT_TRUE(QFile::link(loop, loop + "/sub/up"));
    ASSERT_TRUE(QFile::link(loop + "/sub", loop + "/sub/again"));
    // Entries swapped while the generator works. Of the two folders, and of the two files, each swaps the
    // other once its file is hashed, so that the walk meets a swapped one whichever it takes first.
    const QString swappedFile = tree("swapfile", { { "swapped.yar", "original" } });
    afterHash[swappedFile + "/swapped.yar"]
        = [=] { replaceEntry(swappedFile + "/swapped.yar", outside + "/secret.yar"); };
    const QString swappedFolders = tree("swapfolders", { { "a/a.yar", "in a" }, { "b/b.yar", "in b" } });
    afterHash[swappedFolders + "/a/a.yar"] = [=] { replaceEntry(swappedFolders + "/b", outside + "/dir"); };
    afterHash[swappedFolders + "/b/b.yar"] = [=] { replaceEntry(swappedFolders + "/a", outside + "/dir"); };
    const QString swappedFiles = tree("swapfiles", { { "a.yar", "fifo a" }, { "b.yar", "fifo b" } });
    afterHash[swappedFiles + "/a.yar"] = [=] { replaceEntry(swappedFiles + "/b.yar"); };
    afterHash[swappedFiles + "/b.yar"] = [=] { replaceEntry(swappedFiles + "/a.yar"); };
    startGenerator();
    const QString injected = QStringLiteral("x.yar\n: content_type: engine");
    const QString ending = QStringLiteral("y \"q\" \\\n...\n---\nengine:\n  id: av_1_linux");

    const QString corrupted = tmp.filePath("corrupted.zip");
    vek::test::writeZip(corrupted, { { "bad.yar", big }, { "good1.yar", "g1" }, { "good2.yar", "g2" } });
    vek::test::corruptFirstEntry(corrupted);
    const QString corruptedUrl = serve("corrupted.zip", tmp.readFile("corrupted.zip"));

    const struct
    {
        const char *name;
        std::function<Outcome()> make;
    } rows[] = {
        { "no source", [] { return Outcome(); } },
        { "only disabled sources",
            [&] {
                return Outcome { { source(tree("off", { { "a.yar", "a" } }), "local", "disabled"),
                                     source(serve("off.zip", "x"), "http", "Enabled") },
                    {}, {}, {}, { 3262, 3265, 3263, 3266 } };
            } },
        { "three sources numbered from the back, the middle one disabled",
            [&] {
                const QString first = tree("first", { { "a.yar", "a" } });
                const QString third = serveZip("third.zip", { { "c.yar", "c" } });
                return Outcome { { source(first, "local"),
                                     source(tree("second", { { "b.yar", "b" } }), "local", "disabled"),
                                     source(third, "http") },
                    { first, third }, { { "source2/a.yar", "a" }, { "source0/c.yar", "c" } }, {},
                    { 3262, 3262, 3265, 3263 } };
            } },
        { "equal contents in one local source and across two",
            [&] {
                const QString one
                    = tree("dup1", { { "a.yar", "same" }, { "sub/b.yar", "same" }, { "sub/c.yar", "other" } });
                const QString two = tree("dup2", { { "d.yar", "same" }, { "e.yar", "third" } });
                return Outcome { { source(one, "local"), source(two, "local") }, { one, two },
                    { { "source1/a.yar", "same" }, { "source1/sub/c.yar", "other" }, { "source0/e.yar", "third" } }, {},
                    { 3262, 3262 } };
            } },
        { "two archive entries with equal contents, and a folder entry",
            [&] {
                const QString url
                    = serveZip("dup.zip", { { "r1.yar", "same" }, { "dir/", "" }, { "dir/r2.yar", "same" } });
                return Outcome { { source(url, "http") }, { url },
                    { { "source0/r1.yar", "same" }, { "source0/dir/r2.yar", "same" } }, {}, { 3263 } };
            } },
        { "a local path that is a file, and one that does not exist",
            [&] {
                const QString kept = tree("kept", { { "k.yar", "k" } });
                return Outcome { { source(notFolder, "local"), source(missing, "local"), source(kept, "local") },
                    { notFolder, missing, kept }, { { "source0/k.yar", "k" } },
                    { { notFolder, issues("warning", { "The given local source is not a folder." }) },
                        { missing, issues("warning", { "The given local source does not exists." }) } },
                    { 3262, 3256, 3262, 3256, 3262 } };
            } },
        { "an unreadable local file",
            [&] {
                return Outcome { { source(unreadable, "local") }, { unreadable }, { { "source0/good.yar", "good" } },
                    { { unreadable, issues("warning", { "Can not hash local file: bad.yar" }) } }, { 3262, 3256 } };
            } },
        { "a failed download",
            [&] {
                const QString url = server.url("/absent.zip").toString();
                const QString kept = tree("after404", { { "k.yar", "k" } });
                return Outcome { { source(url, "http"), source(kept, "local") }, { url, kept },
                    { { "source0/k.yar", "k" } }, { { url, issues("warning", { "Could not fetch source." }) } },
                    { 3263, 3256, 3262 } };
            } },
        { "a download that is no ZIP",
            [&] {
                const QString url = serve("plain.zip", "rule plain {}");
                return Outcome { { source(url, "http") }, { url }, {},
                    { { url, issues("warning", { "The given network source is not a ZIP format archive." }) } },
                    { 3263, 3268, 3256 } };
            } },
        { "one failing archive entry among good ones",
            [&] {
                return Outcome { { source(corruptedUrl, "http") }, { corruptedUrl },
                    { { "source0/good1.yar", "g1" }, { "source0/good2.yar", "g2" } },
                    { { corruptedUrl, issues("warning", { "Error while extracting network source." }) } },
                    { 3263, 3267, 3256 } };
            } },
        { "an ftp source",
            [&] {
                const QString kept = tree("afterftp", { { "f.yar", "f" } });
                return Outcome { { source("ftp://example.invalid/rules.zip", "ftp"), source(kept, "local") }, { kept },
                    { { "source0/f.yar", "f" } }, {}, { 3264, 3262 } };
            } },
        { "names that would end their line or the document read back as themselves",
            [&] {
                const QString local = tree("names", { { injected, "i" } });
                const QString url = serveZip("names.zip", { { ending, "e" } });
                return Outcome { { source(local, "local"), source(url, "http") }, { local, url },
                    { { "source1/" + injected, "i" }, { "source0/" + ending, "e" } }, {}, { 3262, 3263 } };
            } },
        { "a folder tree with link loops",
            [&] {
                return Outcome { { source(loop, "local") }, { loop },
                    { { "source0/a.yar", "a" }, { "source0/sub/b.yar", "b" } }, {}, { 3262, 3271, 3271 }, true,
                    { skippedLink(loop + "/sub/up", "link to a folder"),
                        skippedLink(loop + "/sub/again", "link to a folder") } };
            } },
        { "links to files and folders inside and outside the source, and a dangling one",
            [&] {
                return Outcome { { source(links, "local") }, { links },
                    { { "source0/a.yar", "a" }, { "source0/in.yar", "b" } }, {}, { 3262, 3271, 3271, 3271, 3271, 3271 },
                    true,
                    { skippedLink(links + "/out.yar", "target outside the source"),
                        skippedLink(links + "/proc.yar", "target outside the source"),
                        skippedLink(links + "/outdir", "target outside the source"),
                        skippedLink(links + "/indir", "link to a folder"),
                        skippedLink(links + "/dangling.yar", "target missing") } };
            } },
        { "a file swapped for a link to a file outside between its hash and its copy",
            [&] {
                return Outcome { { source(swappedFile, "local") }, { swappedFile },
                    { { "source0/swapped.yar", "original" } }, {}, { 3262 } };
            } },
        { "a folder swapped for a link to a folder outside after its parent's listing",
            [&] {
                return Outcome { { source(swappedFolders, "local") }, { swappedFolders },
                    { { "source0/a/a.yar", "in a" } }, {}, { 3262, 3271 }, true,
                    { skippedLink(swappedFolders + "/b", "target outside the source") } };
            } },
        { "a dot file at the top",
            [&] {
                const QString hidden = tree("dottop", { { ".hidden.yar", "hidden" }, { "a.yar", "a" } });
                return Outcome { { source(hidden, "local") }, { hidden }, { { "source0/a.yar", "a" } }, {}, { 3262 } };
            } },
        { "a dot file in a subfolder",
            [&] {
                const QString hidden
                    = tree("dotsub", { { "sub/.a.yar.swp", "swap" }, { "sub/b.yar", "b" }, { "a.yar", "a" } });
                return Outcome { { source(hidden, "local") }, { hidden },
                    { { "source0/a.yar", "a" }, { "source0/sub/b.yar", "b" } }, {}, { 3262 } };
            } },
        { "a rule file inside a hidden folder",
            [&] {
                const QString hidden = tree("dotdir",
                    { { ".git/config", "url = https://user:secret@example.invalid/r.git" },
                        { "sub/.cache/c.yar", "cached" }, { "a.yar", "a" } });
                return Outcome { { source(hidden, "local") }, { hidden }, { { "source0/a.yar", "a" } }, {}, { 3262 } };
            } },
        { "a file swapped for a FIFO after its folder's listing",
            [&] {
                return Outcome { { source(swappedFiles, "local") }, { swappedFiles }, { { "source0/a.yar", "fifo a" } },
                    { { swappedFiles, issues("warning", { "Can not hash local file: b.yar" }) } }, { 3262, 3256 } };
            } },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Issues of an earlier generation are cleared at the start of the next, also when it finds none.
        yara.putIssues("/earlier", "[]");
        expectOutcome(row.name, row.make());
    }
}

// An HTTP source past one of its bounds fails with its source issue, its refusal logged once, and leaves
// none of its files in the package; the source after it is still copied. One at every bound passes, its
// folder entry not counted among its files.
TEST_F(YaraPackageGeneratorTest, HttpSourcesPastTheirBoundsFail)
{
    limits.maxDownloadBytes = 64 * 1024;
    limits.downloadTimeLimitMs = 60000;
    limits.maxArchiveEntries = 3;
    limits.maxInflatedBytes = 256 * 1024;
    const qint32 shortLimitMs = 300;
    HttpTestServer::Response dripping; // takes about 1.6 s for the archive of 16 KiB below
    dripping.dripBytes = 512;
    dripping.dripIntervalMs = 50;
    const QByteArray zeros(limits.maxInflatedBytes - 2, '\0');
    const QList<Entry> atBounds { { "a.yar", "a" }, { "dir/b.yar", "b" }, { "zeros.yar", zeros } };

    const struct
    {
        const char *name;
        std::function<QString()> url;
        qint32 timeLimitMs;
        QString issue; // empty: the source passes with the entries of atBounds
        quint64 refusal; // logged once, whatever its category
        QList<quint64> ids;
    } rows[] = {
        { "an archive at every bound",
            [&] {
                return serveZip(
                    "at.zip", { { "a.yar", "a" }, { "dir/", "" }, { "dir/b.yar", "b" }, { "zeros.yar", zeros } });
            },
            limits.downloadTimeLimitMs, {}, 0, { 3263, 3262 } },
        { "a download past its size",
            [&] {
                return serveZip("big.zip", { { "big.yar", randomBytes(96 * 1024, 3) } });
            },
            limits.downloadTimeLimitMs, "Could not fetch source.", 5243, { 3263, 3256, 3262 } },
        { "a download that does not end in time",
            [&] {
                return serveZip("slow.zip", { { "slow.yar", randomBytes(16 * 1024, 5) } }, dripping);
            },
            shortLimitMs, "Could not fetch source.", 5460, { 3263, 3256, 3262 } },
        { "zeros past the inflated bound after a good entry",
            [&] {
                return serveZip("zeros.zip", { { "good.yar", "good" }, { "zeros.yar", zeros + "zzz" } });
            },
            limits.downloadTimeLimitMs, "Error while extracting network source.", 5462, { 3263, 5462, 3256, 3262 } },
        { "entries past their number",
            [&] {
                return serveZip("many.zip",
                    { { "1.yar", "1" }, { "2.yar", "2" }, { "3.yar", "3" }, { "4.yar", "4" }, { "5.yar", "5" } });
            },
            limits.downloadTimeLimitMs, "Error while extracting network source.", 5461, { 3263, 5461, 3256, 3262 } },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        if (generator)
            generator->stopAndWait();
        limits.downloadTimeLimitMs = row.timeLimitMs;
        startGenerator();
        expectHttpSource(row.name, row.url(), atBounds, row.issue, row.refusal, row.ids);
    }
}

// Large rule collections package with the default bounds, while a ZIP that inflates without end is still
// refused long before it fills a disk. Collections of 12,000 files in 100 folders and of 8,000 files of 10 KB
// take tens of seconds under the sanitizers, so the rows stand in for them at a fraction of that: entries past
// 10,000 that are mostly folders, and as many bytes in fewer files. Folders past the default entry bound
// would take as long, so the folders' row is held to a bound of just its files, which the default must not
// undercut either: it packages only while folders go uncounted.
TEST_F(YaraPackageGeneratorTest, HttpSourcesWithinTheDefaultBounds)
{
    // Rule text of the given size, a different rule for every number.
    const auto rule = [](int number, int size) {
        QByteArray text = QByteArrayLiteral("rule r") + QByteArray::number(number) + " { condition: true }\n//";
        text.append(size - text.size(), '-');
        return text;
    };
    // The given number of folders, and in the first ones a rule file each of the given size.
    const auto collection = [&](const QString &name, int folders, int files, int fileSize, QList<Entry> &entries) {
        QList<ZipEntry> zipped;
        for (int folder = 0; folder < folders; ++folder) {
            const QString prefix = QStringLiteral("set%1/").arg(folder);
            zipped.append({ prefix, {} });
            if (folder < files) {
                entries.append({ prefix + QStringLiteral("r%1.yar").arg(folder), rule(folder, fileSize) });
                zipped.append({ entries.last().name, entries.last().content });
            }
        }
        return serveZip(name, zipped);
    };

    const struct
    {
        const char *name;
        std::function<QString(QList<Entry> &)> url; // fills in the entries the source packages
        int maxFiles; // an entry bound tighter than the default, or 0
        QString issue; // empty: the source passes
        quint64 refusal;
        QList<quint64> ids;
    } rows[] = {
        { "100 rule files among 10,000 folders, 100 files allowed",
            [&](QList<Entry> &entries) { return collection("folders.zip", 10000, 100, 3000, entries); }, 100, {}, 0,
            { 3263, 3262 } },
        { "80 MB of rule files",
            [&](QList<Entry> &entries) { return collection("large.zip", 8, 8, 10000000, entries); }, 0, {}, 0,
            { 3263, 3262 } },
        { "a ZIP bomb",
            [&](QList<Entry> &) {
                vek::test::writeZipBomb(
                    tmp.filePath("bomb.zip"), "bomb.yar", vek::core::YaraSourceLimits().maxInflatedBytes + 1024 * 1024);
                return serve("bomb.zip", tmp.readFile("bomb.zip"));
            },
            0, "Error while extracting network source.", 5462, { 3263, 5462, 3256, 3262 } },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        if (generator)
            generator->stopAndWait();
        const int defaultFiles = vek::core::YaraSourceLimits().maxArchiveEntries;
        limits.maxArchiveEntries = row.maxFiles > 0 ? std::min(row.maxFiles, defaultFiles) : defaultFiles;
        startGenerator();
        QList<Entry> entries;
        const QString url = row.url(entries);
        expectHttpSource(row.name, url, entries, row.issue, row.refusal, row.ids);
    }
}

// A copy that fails skips the rest of its folder and the folders below it, the siblings are still copied,
// and the generation ends without a package, its issue stored for the whole package.
TEST_F(YaraPackageGeneratorTest, CopyFailureEndsWithoutPackage)
{
    failingCopy = "fail.yar";
    startGenerator();
    const QString root = tree("copyfail",
        { { "top.yar", "top" }, { "sub1/fail.yar", "fail" }, { "sub1/deeper/skipped.yar", "skipped" },
            { "sub2/sibling.yar", "sibling" } });
    // The source after the failing one is not processed: the generation stops at the next step.
    const Outcome outcome { { source(root, "local"), source(tree("later", { { "l.yar", "l" } }), "local") }, { root },
        {}, { { "", issues("error", { "Can not copy file: " + root + "/sub1/fail.yar" }) } }, { 3262, 3257 }, false };
    expectOutcome("copy failure", outcome);
    QStringList copied = generator->copied();
    copied.sort();
    EXPECT_EQ(copied, (QStringList { root + "/sub2/sibling.yar", root + "/top.yar" }));
}

// A request while a generation waits for its download is refused; the running one ends as it would have.
TEST_F(YaraPackageGeneratorTest, SecondRequestWhileRunningIsRefused)
{
    startGenerator();
    struct Opener
    {
        vek::test::Gate &gate;
        ~Opener() { gate.open(); }
    } opener { held };
    serveZip("held.zip", { { "h.yar", "held" } });
    yara.setSources(QVariantList { source(server.url("/held.zip").toString(), "http") });
    log->clear();

    emit generator->generatePackage_signal();
    ASSERT_TRUE(held.waitForArrival());
    emit generator->generatePackage_signal();
    ASSERT_TRUE(waitUntil([this] { return log->contains(3260); }));
    held.open();
    ASSERT_TRUE(waitUntil([this] { return packageFolders().size() == 1 && workFolders().isEmpty(); }, GenerationMs));

    EXPECT_EQ(generatorIds(), (QList<quint64> { 3263, 3260 }));
    EXPECT_EQ(yara.count("yara.resetIssuesQuery"), 1);
    EXPECT_EQ(yara.count("yara.getSourcesQuery"), 1);
    ASSERT_EQ(yara.times().size(), 1);
    EXPECT_EQ(yara.times().at(0).first, server.url("/held.zip").toString());
    expectPackage(QDir(databases->packagesDir()).filePath(packageFolders().first()), { { "source0/h.yar", "held" } });
}

// What the host failed to provide ends the generation with a warning and hands nothing over.
TEST_F(YaraPackageGeneratorTest, MissingHostPartsEndTheGeneration)
{
    const QString kept = tree("kept", { { "k.yar", "k" } });
    yara.setSources(QVariantList { source(kept, "local") });
    vek::ServiceRegistry withoutFeature;
    withoutFeature.add(pool.get());
    vek::ServiceRegistry withoutPool;
    withoutPool.add(feature.get());
    const QString uncreatable = QStringLiteral("/proc/self/yara"); // not even root creates folders there
    const struct
    {
        const char *name;
        vek::ServiceRegistry *registry;
        QString folder;
        QList<quint64> ids;
        QMap<QString, QString> issues;
        int commands; // "yara" commands sent by the generation
    } rows[] = {
        { "no rule sources", &withoutFeature, workDir, { 3258 }, {}, 0 },
        { "no pool", &withoutPool, workDir, { 3262, 3259 }, {}, 3 },
        { "no package folder", &registry, uncreatable, { 3257 },
            { { "", issues("error", { "Can not create package folder in: " + uncreatable }) } }, 2 },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        if (generator)
            generator->stopAndWait();
        startGenerator(row.registry, row.folder);
        log->settle();
        log->clear();
        const auto yaraCommands = [this] {
            int total = 0;
            for (const char *command : { "yara.getSourcesQuery", "yara.insertSourceQuery", "yara.resetIssuesQuery",
                     "yara.setIssuesQuery", "yara.updateTimeQuery" })
                total += yara.count(command);
            return total;
        };
        const int before = yaraCommands();

        emit generator->generatePackage_signal();
        ASSERT_TRUE(waitUntil([&] { return log->contains(row.ids.last()); }));
        ASSERT_TRUE(waitUntil([&] { return yara.issues() == row.issues && workFolders().isEmpty(); }));
        // A queued step would come after this round trip.
        vek::invokeBlocking(generator.get(), [] {});
        EXPECT_EQ(generatorIds(), row.ids);
        EXPECT_EQ(yaraCommands() - before, row.commands);
        EXPECT_EQ(packageFolders(), QStringList());
    }
}

} // namespace
