/*
 * Checks which configuration openConfigSource() picks: a file in the working directory if there is
 * one, otherwise the system-wide settings file. Both are redirected into a temporary directory and
 * hold different ports, so the value read tells which file was opened. A local file that fails the
 * ownership, mode or file type check must raise an exception and not fall back to the system file.
 */
#include "common/base/exception.h"
#include "common/platform/configsource.h"

#include "inifile.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <typeinfo>

#include <sys/stat.h>
#include <unistd.h>

// Defined in the global namespace because gtest finds PrintTo through the argument's own
// namespace, which for QString is the global one. Failed comparisons then show readable text.
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

using namespace vek;
using namespace vek::test;

namespace {

// On a Unix file system a backslash is an ordinary character, so this is one file name and not a
// path of four parts.
const QString FileName = QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Halvorn\\Kovrant");

// Runs in a private working directory, with the system configuration file redirected
// below it.
class ConfigSourceTest : public TempDirTest
{
protected:
    void SetUp() override
    {
        // The working directory belongs to the whole process; it is saved before the change so
        // that TearDown() can restore it.
        m_oldCwd = QDir::currentPath();
        work = tmp.mkdir(QStringLiteral("work"));
        ASSERT_TRUE(QDir::setCurrent(work));
        // QSettings builds the system file's name as path/organization/application.conf, which is
        // why the file below goes to etc/Halvorn/Kovrant.conf.
        QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, tmp.filePath(QStringLiteral("etc")));
        systemFile
            = tmp.writeFile(QStringLiteral("etc/Halvorn/Kovrant.conf"), iniText({ { "global/restport", "1111" } }));
    }
    void TearDown() override { QDir::setCurrent(m_oldCwd); }

    QString writeLocalFile(mode_t mode)
    {
        const QString path
            = tmp.writeFile(QStringLiteral("work/") + FileName, iniText({ { "global/restport", "2222" } }));
        // An explicit chmod sets the exact mode, since the umask may have removed bits when the
        // file was created. The check is an EXPECT because ASSERT cannot be used in a function
        // that returns a value.
        EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
        return path;
    }

    QString work;
    QString systemFile;

private:
    QString m_oldCwd;
};

TEST_F(ConfigSourceTest, WithoutLocalFileTheSystemFileIsTheRegistry)
{
    EXPECT_STREQ(platform::ConfigurationPath, "HKEY_LOCAL_MACHINE\\Software\\Halvorn\\Kovrant");
    const platform::ConfigSource source = platform::openConfigSource();
    ASSERT_TRUE(source.settings);
    EXPECT_FALSE(source.isIniFile);
    EXPECT_EQ(source.settings->fileName(), systemFile);
    EXPECT_EQ(source.settings->value(QStringLiteral("global/restport")).toString(), QStringLiteral("1111"));
}

TEST_F(ConfigSourceTest, PrivateLocalFileIsTheIniBranch)
{
    // Owned by the process user, which may be root.
    const QString path = writeLocalFile(0644);
    const platform::ConfigSource source = platform::openConfigSource();
    ASSERT_TRUE(source.settings);
    EXPECT_TRUE(source.isIniFile);
    EXPECT_EQ(source.settings->fileName(), path);
    EXPECT_EQ(source.settings->value(QStringLiteral("global/restport")).toString(), QStringLiteral("2222"));
}

// The message of the ConfigException that opening throws, or "ok".
QString refusal()
{
    try {
        platform::openConfigSource();
        return QStringLiteral("ok");
    } catch (const ConfigException &e) {
        // Catching by reference would also accept a derived class; comparing the typeid demands
        // exactly ConfigException.
        EXPECT_EQ(typeid(e), typeid(ConfigException));
        return e.message();
    }
}

TEST_F(ConfigSourceTest, LocalFileOthersCouldChangeIsRefused)
{
    const QString path = QDir(work).absoluteFilePath(FileName);
    struct Row
    {
        const char *name;
        std::function<void()> prepare;
        QString reason;
    };
    // 0664 has the group's write bit (020) and 0602 that of others (002); either one is enough.
    // The link points to a regular file, so its refusal shows that the link itself is judged and
    // not its target.
    const Row rows[] = {
        { "groupWritable", [&] { writeLocalFile(0664); }, "writable by group or others" },
        { "othersWritable", [&] { writeLocalFile(0602); }, "writable by group or others" },
        { "directory", [&] { ASSERT_TRUE(QDir(work).mkdir(FileName)); }, "not a regular file" },
        { "symbolicLink", [&] { ASSERT_TRUE(QFile::link(systemFile, path)); }, "not a regular file" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        row.prepare();
        EXPECT_EQ(refusal(), QStringLiteral("Refusing configuration file %1: %2").arg(path, row.reason));
        // Every row uses the same path. remove() takes away a file or the link without touching
        // its target, and rmdir() the empty directory; the call that does not fit the row simply
        // fails.
        QFile::remove(path);
        QDir(work).rmdir(FileName);
    }
}

TEST_F(ConfigSourceTest, LocalFileOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "handing a file to another user needs root";
    const QString path = writeLocalFile(0644);
    // Mode 0644 passes the write check, so the owner is the only reason left for the refusal.
    ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
    EXPECT_EQ(refusal(),
        QStringLiteral("Refusing configuration file %1: owned by user 65534, neither the process user nor root")
            .arg(path));
}

} // namespace
