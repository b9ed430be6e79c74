/*
 * Tests the values CommonConfigLoader derives from an INI source: directories, logging settings
 * and the private runtime directory. A small subclass supplies the product name and records when
 * the logger is set up, and the fixture owns the QSettings object that the loader reads. The
 * runtime directory tests point the environment into a temporary folder and create obstacles at
 * the default path before asking for it. Several behave differently as root, whose default lies in
 * /run and who can hand directories to another user.
 */
#include "common/config/commonconfigloader.h"

#include "asuser.h"
#include "configtestutil.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vek;
using namespace vek::test;
using vek::config::CommonConfigLoader;
using vek::config::SourceKind;

namespace {

// A product of its own, so that the common defaults are seen without the core's.
class AcmeLoader : public CommonConfigLoader
{
public:
    using CommonConfigLoader::CommonConfigLoader;

    // Returns a member so that a test can change the name after construction; the runtime
    // directory tests do so before they ask for a path.
    QString productName() const override { return product; }

    QString product = QStringLiteral("acme");

    int loggerSetups = 0;
    QString logLevelSeenBySetup;

protected:
    // Reads the level at the moment of the call, which shows whether the reload had already
    // happened.
    void setupLogger() override
    {
        ++loggerSetups;
        logLevelSeenBySetup = logLevel();
    }
};

// Sets an environment variable for the test's duration.
class ScopedEnv
{
public:
    // The old value is saved by the initialisers, before the body overwrites it. The name is kept
    // as a pointer and must outlive the object, as string literals do.
    ScopedEnv(const char *name, const QByteArray &value)
        : m_name(name)
        , m_had(qEnvironmentVariableIsSet(name))
        , m_old(qgetenv(name))
    {
        qputenv(name, value);
    }
    ~ScopedEnv()
    {
        // qgetenv() gives an empty result for an unset variable too, so the flag decides between
        // restoring the value and removing the variable.
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    const char *m_name;
    bool m_had;
    QByteArray m_old;
};

class CommonConfigLoaderTest : public TempDirTest
{
protected:
    // Replaces the fixture's source, which the loader refers to by raw pointer. A loader from an
    // earlier call must not be used after the next one.
    std::unique_ptr<AcmeLoader> loaderWith(const Entries &entries, SourceKind kind = SourceKind::IniFile)
    {
        m_source = openIni(tmp, entries);
        return std::make_unique<AcmeLoader>(m_source.get(), kind, QStringLiteral("acme.ini"));
    }

    std::unique_ptr<QSettings> m_source;
};

TEST_F(CommonConfigLoaderTest, DerivedDirectoriesAndPaths)
{
    const QString configHome = tmp.mkdir(QStringLiteral("xdg"));
    // Has to stay in scope until the rows are done, because the nothingSet row derives its paths
    // from this variable.
    const ScopedEnv xdg("XDG_CONFIG_HOME", QFile::encodeName(configHome));
    const QString appDir = QCoreApplication::applicationDirPath();

    struct Row
    {
        const char *name;
        Entries entries;
        QString dataDirectory;
        QString configDbPath;
        QString auditLogDbPath;
        QString libraryPath;
    };
    // The derived data directory ends in a slash and the database names are joined with another,
    // hence the double slash. A configured directory is taken as written, so /srv/acme gives a
    // single one. The library path drops the installation folder's trailing slash and falls back
    // to the application's directory when neither key is set.
    const Row rows[] = {
        { "nothingSet", {}, configHome + "/acme/data/", configHome + "/acme/data//config.db.sqlite",
            configHome + "/acme/data//auditlog.sqlite", appDir },
        { "installationFolder", { { "InstallationFolder", "/opt/acme" } }, "/opt/acme/data/",
            "/opt/acme/data//config.db.sqlite", "/opt/acme/data//auditlog.sqlite", "/opt/acme" },
        { "installationFolderWithSlash", { { "InstallationFolder", "/opt/acme/" } }, "/opt/acme/data/",
            "/opt/acme/data//config.db.sqlite", "/opt/acme/data//auditlog.sqlite", "/opt/acme" },
        { "dataDirectoryAsWritten",
            { { "InstallationFolder", "/opt/acme" }, { "internal/data_directory", "/srv/acme" } }, "/srv/acme",
            "/srv/acme/config.db.sqlite", "/srv/acme/auditlog.sqlite", "/opt/acme" },
        { "libraryPath", { { "InstallationFolder", "/opt/acme" }, { "internal/library_path", "/usr/lib/acme" } },
            "/opt/acme/data/", "/opt/acme/data//config.db.sqlite", "/opt/acme/data//auditlog.sqlite", "/usr/lib/acme" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const auto loader = loaderWith(row.entries);
        EXPECT_EQ(loader->dataDirectory(), row.dataDirectory);
        EXPECT_EQ(loader->configDbPath(), row.configDbPath);
        EXPECT_EQ(loader->auditLogDbPath(), row.auditLogDbPath);
        EXPECT_EQ(loader->libraryPath(), row.libraryPath);
        EXPECT_EQ(loader->configPath(), QStringLiteral("acme.ini"));
        EXPECT_EQ(loader->defaultConfigPath(), QStringLiteral("c:\\halvorn\\acme.conf"));
    }
}

TEST_F(CommonConfigLoaderTest, SyslogTargets)
{
    struct Row
    {
        const char *name;
        const char *raw;
        QStringList targets;
    };
    // QSettings splits an unquoted value at its commas into a list, but delivers a quoted one as a
    // single text that the loader must split. Both forms have to give the same targets, and the
    // empty entry between two commas still counts, so the third row yields three.
    const Row rows[] = {
        { "iniList", "local,udp://10.0.0.5:514", { "local", "udp://10.0.0.5:514" } },
        { "oneText", "\"local,udp://10.0.0.5:514\"", { "local", "udp://10.0.0.5:514" } },
        { "emptyTargetKept", "\"local,,tcp://h:601\"", { "local", "", "tcp://h:601" } },
        { "single", "local", { "local" } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const auto loader = loaderWith({ { "logger/syslog", row.raw } }, SourceKind::Registry);
        EXPECT_TRUE(loader->hasSyslog());
        EXPECT_EQ(loader->syslogTargets(), row.targets);
    }
}

TEST_F(CommonConfigLoaderTest, LoggingAccessors)
{
    // The blank after the comma in the override value is trimmed, and "1" counts as true for
    // local_timezone. Keys left out are as telling: cef falls back to false, while loglevel has no
    // default and throws.
    const auto loader = loaderWith({ { "logger/logfile", "/var/log/acme.log" }, { "logger/log_rotation", "true" },
        { "logger/override", "1001, 1002:debug" }, { "logger/local_timezone", "1" },
        { "internal/console_level", "info" } });
    EXPECT_TRUE(loader->hasLogFile());
    EXPECT_EQ(loader->logFile(), QStringLiteral("/var/log/acme.log"));
    EXPECT_TRUE(loader->logRotation());
    EXPECT_TRUE(loader->hasLogOverrides());
    EXPECT_EQ(loader->logOverrides(), (QStringList { "1001", "1002:debug" }));
    EXPECT_TRUE(loader->localTimezone());
    EXPECT_FALSE(loader->useCef());
    EXPECT_TRUE(loader->hasConsoleLevel());
    EXPECT_EQ(loader->consoleLevel(), QStringLiteral("info"));
    EXPECT_FALSE(loader->hasSyslog());
    EXPECT_FALSE(loader->hasWinEventLogLevel());
    EXPECT_EQ(outcomeOf([&] { loader->logLevel(); }),
        "MissingKeyException: Trying to access the following key 'logger/loglevel', but it does not exist");

    // This replaces the source of the first loader, so that one is not touched again. The same
    // text "yes" is refused by the strict read of cef but accepted by the plain read, since
    // QVariant turns a string into false only if it is empty, "0" or "false".
    const auto bad = loaderWith({ { "logger/cef", "yes" }, { "logger/log_rotation", "yes" } });
    EXPECT_EQ(outcomeOf([&] { bad->useCef(); }), "InvalidValueException: Invalid value for \"logger/cef\": \"yes\"");
    // A plain read with a default never throws; it takes QVariant's conversion.
    EXPECT_TRUE(bad->logRotation());
}

TEST_F(CommonConfigLoaderTest, SyncReloadsBeforeTheLoggerIsSetUp)
{
    const auto loader = loaderWith({ { "logger/loglevel", "info" } });
    EXPECT_EQ(loader->loggerSetups, 0);
    // Changes the file behind the loader's back; the new level can reach setupLogger() only if
    // sync() reads the file again first.
    tmp.writeFile(QStringLiteral("config.ini"), iniText({ { "logger/loglevel", "warning" } }));
    loader->sync();
    EXPECT_EQ(loader->loggerSetups, 1);
    EXPECT_EQ(loader->logLevelSeenBySetup, QStringLiteral("warning"));
}

class RuntimeDirectoryTest : public CommonConfigLoaderTest
{
protected:
    void SetUp() override
    {
        // The temporary folder, where the default once was, and the user's runtime folder are the test's own;
        // root's default lies in /run, under a product name of this process only.
        m_tmpdir = std::make_unique<ScopedEnv>("TMPDIR", QFile::encodeName(tmp.mkdir(QStringLiteral("tmp"))));
        const QString userRuntime = tmp.mkdir(QStringLiteral("xdg"));
        // Sets the mode explicitly, so that the folder is private whatever the umask is.
        ASSERT_EQ(::chmod(QFile::encodeName(userRuntime).constData(), 0700), 0);
        m_xdg = std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", QFile::encodeName(userRuntime));
        product = QStringLiteral("acme-test-%1").arg(QCoreApplication::applicationPid());
        // Mirrors the rule under test: /run for root, the user's runtime folder for others. With
        // process 4711, root's path is /run/acme-test-4711.
        runtime = QDir(::geteuid() == 0 ? QStringLiteral("/run") : userRuntime).filePath(product);
    }
    void TearDown() override
    {
        // Root's path lies outside the temporary folder and has to be removed by hand. unlink()
        // removes a symbolic link without following it and fails on a directory, which rmdir()
        // then takes.
        if (::geteuid() == 0) {
            const QByteArray native = QFile::encodeName(runtime);
            if (::unlink(native.constData()) != 0)
                ::rmdir(native.constData());
        }
        m_xdg.reset();
        m_tmpdir.reset();
    }

    std::unique_ptr<AcmeLoader> runtimeLoader(const Entries &entries)
    {
        auto loader = loaderWith(entries);
        // Must precede the first request for the runtime directory, as the default path contains
        // the product name.
        loader->product = product;
        return loader;
    }

    // Uses lstat so that a symbolic link is reported as itself and not as its target. A missing
    // path gives 0, which is neither a directory nor a link.
    static mode_t modeOf(const QString &path)
    {
        struct stat info;
        return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode : 0;
    }

    QString product;
    QString runtime;

private:
    std::unique_ptr<ScopedEnv> m_tmpdir;
    std::unique_ptr<ScopedEnv> m_xdg;
};

TEST_F(RuntimeDirectoryTest, DefaultIsCreatedPrivate)
{
    const auto loader = runtimeLoader({});
    EXPECT_EQ(loader->runtimeDirectory(), runtime);
    const mode_t mode = modeOf(runtime);
    EXPECT_TRUE(S_ISDIR(mode));
    // The mask 07777 includes the setuid, setgid and sticky bits, so none of them may be set
    // either.
    EXPECT_EQ(mode & 07777, 0700u);
    EXPECT_EQ(QFileInfo(runtime).ownerId(), ::geteuid());
    // A second call finds it in place.
    EXPECT_EQ(loader->runtimeDirectory(), runtime);
}

TEST_F(RuntimeDirectoryTest, ExistingDirectoryOfOursIsMadePrivate)
{
    ASSERT_EQ(::mkdir(QFile::encodeName(runtime).constData(), 0755), 0);
    // mkdir() has its mode cut by the umask; this makes sure that the directory really starts out
    // open to others.
    ASSERT_EQ(::chmod(QFile::encodeName(runtime).constData(), 0755), 0);
    const auto loader = runtimeLoader({});
    EXPECT_EQ(loader->defaultRuntimeDirectory(), runtime);
    EXPECT_EQ(modeOf(runtime) & 07777, 0700u);
}

TEST_F(RuntimeDirectoryTest, SymbolicLinkIsRefused)
{
    // The target is an ordinary directory of the test's own, so being a link is the reason left
    // for refusing.
    const QString target = tmp.mkdir(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QFile::link(target, runtime));
    const auto loader = runtimeLoader({});
    EXPECT_EQ(outcomeOf([&] { loader->runtimeDirectory(); }),
        "ConfigException: Runtime directory " + runtime.toStdString() + " is not private: it is a symbolic link");
}

TEST_F(RuntimeDirectoryTest, DirectoryOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "handing a directory to another user needs root";
    // The mode is already 0700, which leaves the owner as the sole difference from an acceptable
    // directory.
    ASSERT_EQ(::mkdir(QFile::encodeName(runtime).constData(), 0700), 0);
    ASSERT_EQ(::chown(QFile::encodeName(runtime).constData(), 65534, 65534), 0);
    const auto loader = runtimeLoader({});
    EXPECT_EQ(outcomeOf([&] { loader->runtimeDirectory(); }),
        "ConfigException: Runtime directory " + runtime.toStdString() + " is not private: it is owned by user 65534");
}

TEST_F(RuntimeDirectoryTest, NameTakenInTheTemporaryFolderDoesNotMatter)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "creating a directory as another user needs root";
    // Any local user can create the product's name in the shared temporary folder before the server starts.
    const QString taken = QDir::temp().filePath(product);
    ASSERT_EQ(::mkdir(QFile::encodeName(taken).constData(), 0700), 0);
    ASSERT_EQ(::chown(QFile::encodeName(taken).constData(), 65534, 65534), 0);
    const auto loader = runtimeLoader({});
    QString directory;
    EXPECT_EQ(outcomeOf([&] { directory = loader->runtimeDirectory(); }), "ok");
    EXPECT_EQ(directory, runtime);
    EXPECT_TRUE(S_ISDIR(modeOf(runtime)));
    EXPECT_EQ(modeOf(runtime) & 07777, 0700u);
    EXPECT_EQ(QFileInfo(runtime).ownerId(), 0u);
    // The other user's directory must be neither used nor changed in owner.
    EXPECT_EQ(QFileInfo(taken).ownerId(), 65534u);
}

TEST_F(RuntimeDirectoryTest, DefaultFollowsTheUser)
{
    // Started as root, the test covers root's default and then acts as user 65534; otherwise it
    // checks just the current user.
    const bool root = ::geteuid() == 0;
    const uid_t user = root ? 65534 : ::geteuid();
    const QString userRuntime = tmp.filePath(QStringLiteral("xdg"));
    if (root) {
        // The unprivileged user must reach its folders below the test's.
        ASSERT_EQ(::chmod(QFile::encodeName(tmp.path()).constData(), 0711), 0);
        // This is the folder TMPDIR names, one level below the test's. Mode 0711 lets others pass
        // through without listing it.
        ASSERT_EQ(::chmod(QFile::encodeName(QDir::tempPath()).constData(), 0711), 0);
        // The folder was made by root, and the user needs to own it to create a directory inside.
        ASSERT_EQ(::chown(QFile::encodeName(userRuntime).constData(), user, ::getegid()), 0);
    }
    // Binds the chosen user. The lambda hides the helper of the same name, hence the qualified
    // call.
    const auto asUser = [&](const std::function<void()> &work) { test::asUser(user, work); };

    if (root) {
        SCOPED_TRACE("root: /run, whatever its runtime folder");
        // XDG_RUNTIME_DIR is set by the fixture at this point, and root's path must ignore it.
        EXPECT_EQ(runtimeLoader({})->defaultRuntimeDirectory(), QStringLiteral("/run/") + product);
    }
    {
        SCOPED_TRACE("a user: its runtime folder");
        const auto loader = runtimeLoader({});
        QString directory;
        // The directory is created within the call, so it gets this user as its owner, which is
        // checked below.
        asUser([&] { directory = loader->defaultRuntimeDirectory(); });
        // Built afresh because the fixture's path points into /run when the test was started by
        // root.
        const QString expected = QDir(userRuntime).filePath(product);
        EXPECT_EQ(directory, expected);
        EXPECT_EQ(modeOf(expected) & 07777, 0700u);
        EXPECT_EQ(QFileInfo(expected).ownerId(), user);
    }
    {
        SCOPED_TRACE("a user without a runtime folder, its fallback taken");
        // Overrides the fixture's variable for this block and puts it back at the end.
        const ScopedEnv noUserRuntime("XDG_RUNTIME_DIR", QByteArray());
        const struct passwd *account = ::getpwuid(user);
        ASSERT_NE(account, nullptr);
        // Without XDG_RUNTIME_DIR, Qt falls back to a folder named runtime- plus the user name in
        // the temporary folder. A plain file under that name, such as runtime-nobody, keeps it
        // from being created.
        tmp.writeFile(QStringLiteral("tmp/runtime-") + QString::fromLocal8Bit(account->pw_name), "taken");
        const auto loader = runtimeLoader({});
        std::string outcome;
        // The exception is turned into text inside the call, so only a string has to come out of
        // it.
        asUser([&] { outcome = outcomeOf([&] { loader->defaultRuntimeDirectory(); }); });
        EXPECT_EQ(outcome,
            "ConfigException: Runtime directory cannot be chosen: user " + std::to_string(user)
                + " has no private runtime folder; set XDG_RUNTIME_DIR or internal/runtime_directory");
    }
}

TEST_F(RuntimeDirectoryTest, ConfiguredDirectoryLeavesTheDefaultAlone)
{
    // Even a hostile entry at the default's place does not matter when a directory is configured.
    ASSERT_TRUE(QFile::link(tmp.path(), runtime));
    const auto loader = runtimeLoader({ { "internal/runtime_directory", "/run/acme" } });
    EXPECT_EQ(loader->runtimeDirectory(), QStringLiteral("/run/acme"));
    // The link is still in place, so the default was neither created nor replaced while a
    // configured path was in use.
    EXPECT_TRUE(S_ISLNK(modeOf(runtime)));
}

} // namespace
