/*
 * Sets up the sanitized, DLP and quarantine storages over scratch directories and checks which
 * directory each settles on, which settings stop the set-up, and how the quarantine's salt file is
 * made, read back and refused. A test writes the global settings through configureStorages, then
 * builds a storage over a new database facade and runs its set-up, which reads those settings.
 * Default directories lie below the fixture's temporary directory. Results are read from the
 * storage, its facade, the disk and the recorded log; reading the log also empties it, so a call
 * made before the step under test discards earlier records.
 */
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
    // The directory test builds its Default expectation from the same pattern, "default/" plus the
    // service's subdirectory, so the two have to change together.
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
    // Last part of the default and of the instance directory: dlp gives default/dlp and
    // store/node1/dlp.
    QString subdirectory;
    std::function<QString(ServiceRegistry *)> setUp; // throws as the storage's set-up does; answers its directory
    // This and the next closure dereference the objects that setUp creates, so they may be called
    // only after it.
    std::function<QString()> facadeDirectory;
    std::function<QString()> fileStorageDirectory;
};

class StorageTest : public ScanDbFixture
{
protected:
    // The stored versions equal those the facades are built with, 1 for sanitize and dlp, so a
    // set-up finds its own schema version in the fake.
    void SetUp() override
    {
        ScanDbFixture::SetUp();
        fake().setStoredSchemaVersion("sanitize", 1);
        fake().setStoredSchemaVersion("dlp", 1);
        fake().setStoredSchemaVersion("quarantine", QuarantineDbPrivate::QuarantineSchemaVersion);
    }

    // Writes one path under all three path keys, so a single call configures whichever storage the
    // test sets up next. With keySet false the keys are stored with an empty string rather than
    // left out, and configuredPath is ignored.
    void configureStorages(int mode, const QString &configuredPath, bool keySet, const QString &instance = "node1")
    {
        std::vector<std::pair<QString, QString>> entries { { "global/dbmode", QString::number(mode) },
            { "global/instance_name", instance } };
        for (const char *key : { "global/sanitizepath", "global/dlppath", "global/quarantinepath" })
            entries.emplace_back(key, keySet ? configuredPath : QString());
        configure<ScratchConfigLoader>(entries, tmp.path());
    }

    // "id category: message; fields" of the records since the last call that `keep` admits.
    QStringList logs(const std::function<bool(const Log::LogInfo &)> &keep)
    {
        EXPECT_TRUE(recorder->settle());
        QStringList texts;
        for (const auto &record : recorder->records()) {
            if (keep(*record))
                texts.append(QString::number(record->msgid) + " " + record->category + ": " + record->message + "; "
                    + RecordingOutput::fieldsText(*record));
        }
        // Drops the records that `keep` turned down as well: after saltLogs, an errorLogs call no
        // longer sees the errors logged before it.
        recorder->clear();
        return texts;
    }
    // The salt file's records.
    QStringList saltLogs()
    {
        // Both ends are included. The tests below expect 1177 for a salt file that cannot be
        // opened and 1178 for one that cannot be read.
        return logs([](const Log::LogInfo &record) { return record.msgid >= 1177 && record.msgid <= 1180; });
    }
    QStringList errorLogs()
    {
        return logs([](const Log::LogInfo &record) { return record.level == Log::Error; });
    }

    // The message of the exception that stops the set-up; a set-up that succeeds is a failure.
    static QString setUpError(const std::function<void()> &setUp)
    {
        // ADD_FAILURE does not leave the function, so a set-up that succeeds goes on to return an
        // empty string and the caller's comparison with the expected message fails too. Exceptions
        // of another type are not caught here.
        try {
            setUp();
            ADD_FAILURE() << "set up";
        } catch (const vek::Exception &e) {
            return e.message();
        }
        return QString();
    }

    // A quarantine set up over a fresh facade; its salt or the set-up's exception.
    QString quarantineSalt()
    {
        // Both objects live for this call only, so two calls share the registry and the disk but
        // no quarantine. The exception of a failed initStorage passes through to the caller, on
        // which setUpError and the forked child depend.
        QuarantineDbPrivate db;
        Quarantine quarantine(&registry, &db);
        quarantine.initStorage();
        return QString::fromUtf8(quarantine.salt());
    }

    // Fresh for each set-up.
    std::unique_ptr<StorageDbPrivate> sanitizeDb;
    std::unique_ptr<StorageDbPrivate> dlpDb;
    std::unique_ptr<QuarantineDbPrivate> quarantineDb;
    // Declared after the facades they hold pointers to: at the end of the test a storage is
    // destroyed before its facade.
    std::unique_ptr<SanitizedStorage> sanitized;
    std::unique_ptr<DLPStorage> dlp;
    std::unique_ptr<Quarantine> quarantine;
};

// Pairs modes 1 to 4 with a set and an empty path key and sets up each storage under all eight
// rows. An empty key gives the default directory in each mode. A set key gives the configured path
// itself in modes 1 and 3, and in modes 2 and 4 a folder for the instance and the service below
// it. The storage, its facade and its file storage must report the same directory.
TEST_F(StorageTest, SetUpSettlesTheDirectoryByModeAndKey)
{
    const Service services[] = {
        { "sanitized", "global/sanitizepath", "sanitized",
            [this](ServiceRegistry *registry) {
                // Kept in members and not in locals, because the two closures that follow read
                // them after this one has returned.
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
    // For dlp and instance node1: Default is default/dlp below the scratch directory, Configured
    // is store, Instance is store/node1/dlp.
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

// A directory the storage may not use stops its set-up with the reason, before anything is made on disk.
TEST_F(StorageTest, UnusableDirectoryStopsTheSetUp)
{
    // The facades and storages are local to each closure, so nothing of a refused set-up is
    // carried into the next row.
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
    struct Row
    {
        const char *name;
        int mode;
        QString path;
        QString instance;
        QString error;
        QString log; // "id category: message; fields"
    };
    const QString store = tmp.filePath("store");
    // The message ends with the refused name; for an empty name it therefore ends after the colon
    // and the blank.
    const QString notAFolder = "Instance name cannot name a storage folder: ";
    const QString refused = "1157 core.filestore: Instance name is not a folder name; instance=%1|path=" + store;
    // Mode 1 takes the path as it is, so that row varies the path. The other rows use modes 2 and
    // 4, where the name becomes a folder below the store. A name such as ../../up would lead out
    // of it: store/../../up lies beside the scratch directory, not inside it.
    const Row rows[] = {
        { "relative path", 1, "relative/store", "node1", "FileStorage must be given absolute path: relative/store",
            "1154 core.filestore: Given path is not absolute; path=relative/store" },
        { "empty instance name", 4, store, "", notAFolder, refused.arg("") },
        { "instance name ..", 2, store, "..", notAFolder + "..", refused.arg("..") },
        { "instance name .", 4, store, ".", notAFolder + ".", refused.arg(".") },
        { "instance name with a /", 4, store, "../../up", notAFolder + "../../up", refused.arg("../../up") },
        { "instance name /", 2, store, "/", notAFolder + "/", refused.arg("/") },
    };
    for (const Row &row : rows) {
        configureStorages(row.mode, row.path, true, row.instance);
        // Taken after the settings are written and before the first set-up. Making the store or
        // the default tree too early would add a name at this top level.
        const QStringList before = QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        for (const auto &[name, setUp] : services) {
            SCOPED_TRACE(std::string(row.name) + ", " + name);
            // Called only to empty the recorder, so that the check below sees just the errors of
            // this set-up.
            errorLogs();
            EXPECT_EQ(setUpError(setUp), row.error);
            EXPECT_EQ(errorLogs(), QStringList { row.log });
            EXPECT_EQ(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
        }
    }
}

// The first set-up makes a salt of 32 lower-case hex digits and writes it; the second, with a new
// quarantine over the same directory, must answer the same one. The file holds exactly the salt's
// text, without a line end, and neither set-up logs a salt record.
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

// A salt file that exists but yields no salt stops the set-up instead of passing for a missing
// one. The rows fail at different steps: an empty file opens but gives nothing to read, while a
// directory of that name cannot be opened as a file.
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
        // The second row needs a directory where the first left a file, so the tree is removed
        // before each row prepares its own.
        QDir(tmp.filePath("default")).removeRecursively();
        row.prepare();
        saltLogs();
        EXPECT_EQ(setUpError([this] { quarantineSalt(); }), row.error);
        EXPECT_EQ(saltLogs(), QStringList { row.log });
    }
}

// A child process that may not write a byte makes the salt file; it must leave none behind.
TEST_F(StorageTest, FailedSaltWriteLeavesNoSaltFile)
{
    configureStorages(1, QString(), false);
    // Made before the fork, so that the last check lists an existing folder; a missing one would
    // list as empty too.
    QDir().mkpath(tmp.filePath("default/quarantine"));
    // The size limit set below holds for a whole process, so it is set in a child and the parent
    // can go on writing files.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // A write beyond the limit raises SIGXFSZ, which by default ends the process. Ignored, the
        // write fails with an error instead, and the salt code meets an ordinary failed write.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit none { 0, 0 };
        // With a limit of zero the first byte written to a regular file fails, yet an empty file
        // can still be created. That is how a salt file could be left behind.
        setrlimit(RLIMIT_FSIZE, &none);
        try {
            quarantineSalt();
            // _exit skips the exit handlers and static destructors that the child has copied from
            // the test program. The codes tell the outcomes apart: 0 the expected message, 2 no
            // exception, 3 another message, 4 another exception type.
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
    // With WNOHANG, waitpid answers 0 while the child still runs. The wait is bounded because a
    // child forked from a program with several threads can hang on a lock that another thread held
    // at the fork.
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && !deadline.hasExpired())
        QThread::msleep(10);
    if (done == 0) {
        kill(child, SIGKILL);
        // Collects the killed child, so that no zombie process remains.
        waitpid(child, &status, 0);
        FAIL() << "the child did not end";
    }
    // A child ended by a signal has no exit code, so this must hold before WEXITSTATUS is read.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Hidden entries are listed as well, so a leftover temporary file whose name starts with a dot
    // would also be found.
    EXPECT_EQ(
        QDir(tmp.filePath("default/quarantine")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList());
}

} // namespace
