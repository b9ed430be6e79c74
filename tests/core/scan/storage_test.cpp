#include "common/base/exception.h"
#include "core/scan/dlpstorage.h"
#include "core/scan/filestorage.h"
#include "core/scan/quarantine.h"
#include "core/scan/quarantinedbprivate.h"
#include "core/scan/sanitizedstorage.h"
#include "qstringprinter.h"
#include "scandbfixture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QRegularExpression>
#include <QThread>

#include <functional>
#include <optional>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace vek::test;
using vek::ServiceRegistry;
using vek::core::CoreConfigLoader;
using vek::core::DLPStorage;
using vek::core::Quarantine;
using vek::core::QuarantineDbPrivate;
using vek::core::SanitizedStorage;
using vek::core::StorageDbPrivate;

// Default storage directories below a scratch root instead of the installation's data directory.
class ScratchConfigLoader : public CoreConfigLoader
{
public:
    ScratchConfigLoader(QSettings *source, vek::config::SourceKind kind, const QString &path, const QString &root)
        : CoreConfigLoader(source, kind, path)
        , m_root(root)
    {
    }
    QString defaultSanitizedDirectory() const override { return m_root + "/default/sanitized"; }
    QString defaultDlpDirectory() const override { return m_root + "/default/dlp"; }
    QString defaultQuarantineDirectory() const override { return m_root + "/default/quarantine"; }

private:
    QString m_root;
};

// One of the three storages set up over its own facade.
struct Service
{
    const char *name;
    QString key;
    QString subdirectory;
    std::function<QString(ServiceRegistry *)> setUp; // throws as the storage's set-up does; answers its directory
    std::function<QString()> facadeDirectory;
    std::function<QString()> fileStorageDirectory;
};

class StorageTest : public ScanDbFixture
{
protected:
    void SetUp() override
    {
        ScanDbFixture::SetUp();
        fake().setStoredSchemaVersion("sanitize", 1);
        fake().setStoredSchemaVersion("dlp", 1);
        fake().setStoredSchemaVersion("quarantine", QuarantineDbPrivate::QuarantineSchemaVersion);
    }

    void configureStorages(int mode, const QString &configuredPath, bool keySet)
    {
        std::vector<std::pair<QString, QString>> entries { { "global/dbmode", QString::number(mode) },
            { "global/instance_name", "node1" } };
        for (const char *key : { "global/sanitizepath", "global/dlppath", "global/quarantinepath" })
            entries.emplace_back(key, keySet ? configuredPath : QString());
        configure<ScratchConfigLoader>(entries, tmp.path());
    }

    // "id message saltFilePath=…" of the salt file's records since the last call.
    QStringList saltLogs()
    {
        EXPECT_TRUE(recorder->settle());
        QStringList texts;
        for (const auto &record : recorder->records()) {
            if (record->msgid >= 1177 && record->msgid <= 1180)
                texts.append(QString::number(record->msgid) + " " + record->category + ": " + record->message + "; "
                    + RecordingOutput::fieldsText(*record));
        }
        recorder->clear();
        return texts;
    }

    // A quarantine set up over a fresh facade; its salt or the set-up's exception.
    QString quarantineSalt()
    {
        QuarantineDbPrivate db;
        Quarantine quarantine(&registry, &db);
        quarantine.initStorage();
        return QString::fromUtf8(quarantine.salt());
    }

    // Fresh for each set-up.
    std::unique_ptr<StorageDbPrivate> sanitizeDb;
    std::unique_ptr<StorageDbPrivate> dlpDb;
    std::unique_ptr<QuarantineDbPrivate> quarantineDb;
    std::unique_ptr<SanitizedStorage> sanitized;
    std::unique_ptr<DLPStorage> dlp;
    std::unique_ptr<Quarantine> quarantine;
};

TEST_F(StorageTest, SetUpSettlesTheDirectoryByModeAndKey)
{
    const Service services[] = {
        { "sanitized", "global/sanitizepath", "sanitized",
            [this](ServiceRegistry *registry) {
                sanitizeDb = std::make_unique<StorageDbPrivate>("sanitize", 1);
                sanitized = std::make_unique<SanitizedStorage>(registry, sanitizeDb.get());
                sanitized->init();
                return sanitized->directory();
            },
            [this] { return sanitizeDb->directory().path(); },
            [this] { return sanitized->fileStorage()->directory().absolutePath(); } },
        { "dlp", "global/dlppath", "dlp",
            [this](ServiceRegistry *registry) {
                dlpDb = std::make_unique<StorageDbPrivate>("dlp", 1);
                dlp = std::make_unique<DLPStorage>(registry, dlpDb.get());
                dlp->init();
                return dlp->directory();
            },
            [this] { return dlpDb->directory().path(); },
            [this] { return dlp->fileStorage()->directory().absolutePath(); } },
        { "quarantine", "global/quarantinepath", "quarantine",
            [this](ServiceRegistry *registry) {
                quarantineDb = std::make_unique<QuarantineDbPrivate>();
                quarantine = std::make_unique<Quarantine>(registry, quarantineDb.get());
                quarantine->initStorage();
                return quarantine->directory();
            },
            [this] { return quarantineDb->directory().path(); },
            [this] { return quarantine->fileStorage()->directory().absolutePath(); } },
    };
    enum Expected { Default, Configured, Instance };
    struct Row
    {
        const char *name;
        int mode;
        bool keySet;
        Expected expected;
    };
    const Row rows[] = {
        { "standalone, key set", 1, true, Configured },
        { "standalone, key empty", 1, false, Default },
        { "instance, key set", 2, true, Instance },
        { "instance, key empty", 2, false, Default },
        { "non-persistent, key set", 3, true, Configured },
        { "non-persistent, key empty", 3, false, Default },
        { "shared, key set", 4, true, Instance },
        { "shared, key empty", 4, false, Default },
    };
    const QString store = tmp.filePath("store");
    for (const Row &row : rows) {
        for (const Service &service : services) {
            SCOPED_TRACE(std::string(row.name) + ", " + service.name);
            configureStorages(row.mode, store, row.keySet);
            const QString expected = row.expected == Default ? tmp.filePath("default/" + service.subdirectory)
                : row.expected == Configured                 ? store
                                                             : store + "/node1/" + service.subdirectory;
            EXPECT_EQ(service.setUp(&registry), expected);
            EXPECT_EQ(service.facadeDirectory(), expected);
            EXPECT_EQ(service.fileStorageDirectory(), expected);
            EXPECT_TRUE(QDir(expected).exists());
        }
    }
}

TEST_F(StorageTest, FileStorageFailureLeavesTheSetUp)
{
    configureStorages(1, "relative/store", true);
    const std::pair<const char *, std::function<void()>> services[] = {
        { "sanitized",
            [this] {
                StorageDbPrivate db("sanitize", 1);
                SanitizedStorage(&registry, &db).init();
            } },
        { "dlp",
            [this] {
                StorageDbPrivate db("dlp", 1);
                DLPStorage(&registry, &db).init();
            } },
        { "quarantine", [this] { quarantineSalt(); } },
    };
    for (const auto &[name, setUp] : services) {
        SCOPED_TRACE(name);
        try {
            setUp();
            ADD_FAILURE() << "set up on a relative path";
        } catch (const vek::Exception &e) {
            EXPECT_EQ(e.message(), "FileStorage must be given absolute path: relative/store");
        }
    }
}

TEST_F(StorageTest, NewSaltIsKeptAndReadBack)
{
    configureStorages(1, QString(), false);
    const QString salt = quarantineSalt();
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(salt).hasMatch()) << salt.toStdString();
    const QString saltPath = tmp.filePath("default/quarantine/quarantine.db.sqlite.salt");
    EXPECT_EQ(QString::fromUtf8(tmp.readFile("default/quarantine/quarantine.db.sqlite.salt")), salt)
        << saltPath.toStdString();
    EXPECT_EQ(quarantineSalt(), salt);
    EXPECT_EQ(saltLogs(), QStringList());
}

TEST_F(StorageTest, UnusableSaltFileStopsTheSetUp)
{
    const QString saltPath = tmp.filePath("default/quarantine/quarantine.db.sqlite.salt");
    struct Row
    {
        const char *name;
        std::function<void()> prepare;
        QString error;
        QString log;
    };
    const Row rows[] = {
        { "empty", [this] { tmp.writeFile("default/quarantine/quarantine.db.sqlite.salt", QByteArray()); },
            "Could not read salt file", "1178 core.quarantine: Error reading salt file; saltFilePath=" + saltPath },
        { "a directory", [this] { tmp.mkdir("default/quarantine/quarantine.db.sqlite.salt"); },
            "Could not open salt file", "1177 core.quarantine: Error opening salt file; saltFilePath=" + saltPath },
    };
    configureStorages(1, QString(), false);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QDir(tmp.filePath("default")).removeRecursively();
        row.prepare();
        saltLogs();
        try {
            quarantineSalt();
            ADD_FAILURE() << "set up";
        } catch (const vek::Exception &e) {
            EXPECT_EQ(e.message(), row.error);
        }
        EXPECT_EQ(saltLogs(), QStringList { row.log });
    }
}

// A child process that may not write a byte makes the salt file; it must leave none behind.
TEST_F(StorageTest, FailedSaltWriteLeavesNoSaltFile)
{
    configureStorages(1, QString(), false);
    QDir().mkpath(tmp.filePath("default/quarantine"));
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit none { 0, 0 };
        setrlimit(RLIMIT_FSIZE, &none);
        try {
            quarantineSalt();
            _exit(2);
        } catch (const vek::Exception &e) {
            _exit(e.message() == QLatin1String("Could not write salt file") ? 0 : 3);
        } catch (...) {
            _exit(4);
        }
    }
    int status = 0;
    const QDeadlineTimer deadline(20000);
    pid_t done = 0;
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && !deadline.hasExpired())
        QThread::msleep(10);
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child did not end";
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(
        QDir(tmp.filePath("default/quarantine")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList());
}

} // namespace
