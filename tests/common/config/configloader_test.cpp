/*
 * Pins down how the loaders read, hide and write settings, using small INI files in a temporary
 * directory and comparing results, exception texts and file bytes. The getter tests run tables of
 * raw INI values: each row gets a fresh file and loader from the fixture, and outcomeOf() turns a
 * return or an exception into one string to compare. The later tests deal with whole files: which
 * lines count as comments, what writing one key may change, and that reading changes nothing. The
 * last one swaps the settings file under an open loader.
 */
#include "common/config/configloader.h"
#include "common/config/coreconfigloader.h"
#include "common/log/logger.h"

#include "configtestutil.h"

#include <gtest/gtest.h>

using namespace vek;
using namespace vek::test;
using vek::config::ConfigLoader;
using vek::config::SourceKind;

namespace {

class ConfigLoaderTest : public TempDirTest
{
protected:
    // A loader on an INI file holding one key with a raw INI value.
    std::unique_ptr<ConfigLoader> loaderWith(const QString &key, const QString &rawValue)
    {
        // Writes the new config.ini first and then drops the previous source, so a second call in
        // one test deletes the QSettings object that the earlier loader was built on.
        m_source = openIni(tmp, { { key, rawValue } });
        return std::make_unique<ConfigLoader>(m_source.get(), SourceKind::IniFile);
    }

    // Kept in the fixture because the loader is given a raw pointer; a local in loaderWith() would
    // be gone before the first getter call.
    std::unique_ptr<QSettings> m_source;
};

struct GetterRow
{
    const char *name;
    // INI syntax rather than the decoded value, so quotes, commas and @Invalid() are interpreted
    // by QSettings when the file is read.
    const char *raw;
    const char *expected; // the result as text, or the outcome of a failure
};

// Both ends of the range are accepted and their neighbours 0 and 65536 refused, with the stored
// text in the message. An empty value is present but malformed, so it is reported as an invalid
// port, while @Invalid() reads as a key without a value and gets a different message.
TEST_F(ConfigLoaderTest, PortAcceptsOnlyOneTo65535)
{
    const GetterRow rows[] = {
        { "lowest", "1", "1" },
        { "highest", "65535", "65535" },
        { "zero", "0", "InvalidValueException: Invalid port value: 0" },
        { "aboveRange", "65536", "InvalidValueException: Invalid port value: 65536" },
        { "negative", "-1", "InvalidValueException: Invalid port value: -1" },
        { "text", "abc", "InvalidValueException: Invalid port value: abc" },
        { "empty", "", "InvalidValueException: Invalid port value: " },
        { "noValue", "@Invalid()",
            "InvalidValueException: The following key 'global/restport' exists, but has no value" },
    };
    for (const GetterRow &row : rows) {
        SCOPED_TRACE(row.name);
        const auto loader = loaderWith(QStringLiteral("global/restport"), QString::fromLatin1(row.raw));
        std::string result;
        const std::string outcome
            = outcomeOf([&] { result = std::to_string(loader->port(QStringLiteral("global/restport"))); });
        // One comparison serves both paths: 65535 gives the outcome "ok", so the text "65535" is
        // compared, while 65536 throws, leaves result empty and has its exception text compared.
        EXPECT_EQ(outcome == "ok" ? result : outcome, row.expected);
    }
}

// A host name is refused, not resolved. The quotes in the starWithBlank row keep the trailing
// blank, which QSettings would strip from an unquoted value, so the row proves that the star is
// matched without trimming.
TEST_F(ConfigLoaderTest, AddressTakesStarAndLiteralsOnly)
{
    const GetterRow rows[] = {
        { "star", "*", "any" },
        { "ipv4Any", "0.0.0.0", "0.0.0.0" },
        { "ipv4", "127.0.0.1", "127.0.0.1" },
        { "ipv6", "::1", "::1" },
        { "hostName", "localhost", "InvalidValueException: Invalid address: localhost" },
        { "starWithBlank", "\"* \"", "InvalidValueException: Invalid address: * " },
        { "empty", "", "InvalidValueException: Invalid address: " },
    };
    for (const GetterRow &row : rows) {
        SCOPED_TRACE(row.name);
        const auto loader = loaderWith(QStringLiteral("global/restaddress"), QString::fromLatin1(row.raw));
        QHostAddress result;
        const std::string outcome = outcomeOf([&] { result = loader->address(QStringLiteral("global/restaddress")); });
        if (outcome != "ok") {
            EXPECT_EQ(outcome, row.expected);
        } else if (std::string(row.expected) == "any") {
            EXPECT_EQ(result, QHostAddress(QHostAddress::Any));
        } else {
            EXPECT_EQ(result.toString().toStdString(), row.expected);
            EXPECT_NE(result, QHostAddress(QHostAddress::Any));
        }
    }
}

// Letter case is ignored for the two words, and the digits 1 and 0 stand for them; yes, on and 2
// are refused. In the last row the unquoted comma makes QSettings return a list of two strings,
// which QVariant converts to an empty string, hence the empty quotes in that message.
TEST_F(ConfigLoaderTest, BoolValueIsStrict)
{
    const GetterRow rows[] = {
        { "lowerTrue", "true", "true" },
        { "mixedTrue", "TrUe", "true" },
        { "one", "1", "true" },
        { "upperFalse", "FALSE", "false" },
        { "zero", "0", "false" },
        { "yes", "yes", "InvalidValueException: Invalid value for \"logger/cef\": \"yes\"" },
        { "on", "on", "InvalidValueException: Invalid value for \"logger/cef\": \"on\"" },
        { "two", "2", "InvalidValueException: Invalid value for \"logger/cef\": \"2\"" },
        { "empty", "", "InvalidValueException: Invalid value for \"logger/cef\": \"\"" },
        { "list", "true, false", "InvalidValueException: Invalid value for \"logger/cef\": \"\"" },
    };
    for (const GetterRow &row : rows) {
        SCOPED_TRACE(row.name);
        const auto loader = loaderWith(QStringLiteral("logger/cef"), QString::fromLatin1(row.raw));
        // The default must not decide a present key.
        const bool defaultValue = std::string(row.expected) != "true";
        // For FALSE in the file the default passed is true, so a getter that fell back on the
        // default would fail the row.
        bool result = false;
        const std::string outcome
            = outcomeOf([&] { result = loader->boolValue(QStringLiteral("logger/cef"), defaultValue); });
        EXPECT_EQ(outcome == "ok" ? std::string(result ? "true" : "false") : outcome, row.expected);
    }
}

// Absence is the case in which the default counts. Both defaults are tried, so a getter with a
// fixed result cannot pass.
TEST_F(ConfigLoaderTest, BoolValueOfAbsentKeyIsTheDefault)
{
    const auto loader = loaderWith(QStringLiteral("logger/other"), QStringLiteral("x"));
    EXPECT_TRUE(loader->boolValue(QStringLiteral("logger/cef"), true));
    EXPECT_FALSE(loader->boolValue(QStringLiteral("logger/cef"), false));
}

// Two failures are kept apart by exception class: a key that does not exist, and one that exists
// but was stored as @Invalid().
TEST_F(ConfigLoaderTest, ValueNeedsAKeyWithAValue)
{
    const auto loader = loaderWith(QStringLiteral("logger/loglevel"), QStringLiteral("debug"));
    EXPECT_EQ(loader->value(QStringLiteral("logger/loglevel")).toString(), QStringLiteral("debug"));
    EXPECT_EQ(outcomeOf([&] { loader->value(QStringLiteral("logger/logfile")); }),
        "MissingKeyException: Trying to access the following key 'logger/logfile', but it does not exist");
    // Keys are case-sensitive.
    EXPECT_EQ(outcomeOf([&] { loader->value(QStringLiteral("Logger/loglevel")); }),
        "MissingKeyException: Trying to access the following key 'Logger/loglevel', but it does not exist");

    const auto empty = loaderWith(QStringLiteral("logger/loglevel"), QStringLiteral("@Invalid()"));
    EXPECT_EQ(outcomeOf([&] { empty->value(QStringLiteral("logger/loglevel")); }),
        "InvalidValueException: The following key 'logger/loglevel' exists, but has no value");
}

// QSettings itself takes a line such as "#loglevel=debug" for an ordinary key named "#loglevel".
// The loader has to hide it from allKeys(), contains() and value() alike, or a disabled setting
// would still count as set.
TEST_F(ConfigLoaderTest, CommentedOutKeysAreHiddenInAnIniFile)
{
    const auto source = openIni(tmp, { { "logger/#loglevel", "debug" }, { "logger/logfile", "/var/log/x.log" } });
    const ConfigLoader ini(source.get(), SourceKind::IniFile);
    EXPECT_EQ(ini.allKeys(), QStringList { QStringLiteral("logger/logfile") });
    EXPECT_FALSE(ini.contains(QStringLiteral("logger/loglevel")));
    EXPECT_FALSE(ini.contains(QStringLiteral("logger/#loglevel")));
    EXPECT_EQ(outcomeOf([&] { ini.value(QStringLiteral("logger/#loglevel")); }),
        "MissingKeyException: Trying to access the following key 'logger/#loglevel', but it does not exist");

    // The system file is an INI file too: its "#" lines are comments, also outside a group.
    const auto system = openIni(tmp, { { "#loglevel", "debug" }, { "logger/#loglevel", "debug" },
        { "logger/logfile", "/var/log/x.log" } }, QStringLiteral("system.conf"));
    const ConfigLoader registry(system.get(), SourceKind::Registry);
    EXPECT_FALSE(registry.contains(QStringLiteral("logger/#loglevel")));
    EXPECT_FALSE(registry.contains(QStringLiteral("#loglevel")));
    EXPECT_EQ(registry.allKeys(), QStringList { QStringLiteral("logger/logfile") });
}

// Storing the instance name may touch one line; comments, blank lines, order and line endings must
// survive byte for byte, which they would not if QSettings rewrote the file.
TEST_F(ConfigLoaderTest, WritingOneKeyKeepsTheAdministratorsFile)
{
    struct Row
    {
        const char *name;
        QByteArray before;
        QByteArray after;
    };
    // The rows differ in where the line goes: over the old value, right below an existing group
    // header, or under a new header at the end. The third file uses CRLF and lacks a final line
    // break, so that break is completed first and the added lines end in CRLF too.
    const Row rows[] = {
        { "replaced where it stands",
            "; kept as written\n[global]\n#dbmode=4\ninstance_name=old\n\n[logger]\nloglevel=debug\n",
            "; kept as written\n[global]\n#dbmode=4\ninstance_name=node-a\n\n[logger]\nloglevel=debug\n" },
        { "added at the head of its group", "[logger]\n#loglevel=debug\n\n[global]\ndbmode=4\n",
            "[logger]\n#loglevel=debug\n\n[global]\ninstance_name=node-a\ndbmode=4\n" },
        { "group added at the end", "# no group yet\r\n[logger]\r\nloglevel=debug",
            "# no group yet\r\n[logger]\r\nloglevel=debug\r\n[global]\r\ninstance_name=node-a\r\n" },
        { "commented line is not the key", "[global]\n#instance_name=old\n",
            "[global]\ninstance_name=node-a\n#instance_name=old\n" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QString path = tmp.writeFile(QStringLiteral("admin.conf"), row.before);
        QSettings source(path, QSettings::IniFormat);
        {
            // The inner scope destroys the loader before the file is compared, so a write made on
            // destruction would show up as well.
            core::CoreConfigLoader loader(&source, SourceKind::Registry, path);
            loader.setInstanceName(QStringLiteral("node-a"));
            EXPECT_EQ(loader.instanceName(), QStringLiteral("node-a"));
        }
        EXPECT_EQ(tmp.readFile(QStringLiteral("admin.conf")), row.after);
        // The next start reads the stored name and rewrites it in place again.
        QSettings again(path, QSettings::IniFormat);
        core::CoreConfigLoader next(&again, SourceKind::Registry, path);
        EXPECT_EQ(next.instanceName(), QStringLiteral("node-a"));
        // QSettings takes an unquoted semicolon as the start of a comment, so this name has to be
        // stored in quotes with its inner quotes escaped, or it would come back cut short.
        next.setInstanceName(QStringLiteral("node b; \"quoted\""));
        QSettings reread(path, QSettings::IniFormat);
        EXPECT_EQ(reread.value(QStringLiteral("global/instance_name")).toString(), QStringLiteral("node b; \"quoted\""));
        // The expected bytes are the row's own result with the name swapped, so the second write
        // must hit the same line and not add another.
        EXPECT_EQ(tmp.readFile(QStringLiteral("admin.conf")),
            QByteArray(row.after).replace("instance_name=node-a", "instance_name=\"node b; \\\"quoted\\\"\""));
    }
}

// The text holds a comment, a disabled key and blanks around one equals sign, none of which would
// survive a rewrite by QSettings.
TEST_F(ConfigLoaderTest, ReadingNeverRewritesTheFile)
{
    // sync() sets the logger up from these keys, so its file lies in the test's directory.
    const QByteArray text = "; kept by the administrator\n"
                            "[global]\n"
                            "restaddress=*\n"
                            "restport=8008\n"
                            "#dbmode=4\n"
                            "\n"
                            "[logger]\n"
                            "#loglevel=debug\n"
                            "logfile = "
        + tmp.filePath(QStringLiteral("tarvex.log")).toUtf8()
        + "\n"
          "loglevel=info\n";
    const QString path = tmp.writeFile(QStringLiteral("config.ini"), text);
    {
        QSettings source(path, QSettings::IniFormat);
        core::CoreConfigLoader loader(&source, SourceKind::IniFile, path);
        EXPECT_EQ(loader.logLevel(), QStringLiteral("info"));
        // The dbmode line is commented out, so the default 1 applies and not the 4 written there.
        EXPECT_EQ(loader.dbMode(), 1);
        loader.sync();
        EXPECT_EQ(tmp.readFile(path), text);
    }
    // The logger is shared by the whole process; without this, later tests would go on logging to
    // this test's file.
    Log::Logger::instance()->removeAllOutputs();
    // Compared again once loader and source are destroyed, because a QSettings destructor writes
    // out pending changes.
    EXPECT_EQ(tmp.readFile(path), text);
}

TEST_F(ConfigLoaderTest, OpensItsOwnSettingsOnTheSourceFile)
{
    // Must come before the QSettings object is created, since a new path does not affect existing
    // objects. On Unix the native format is a text file named after organization and application,
    // hence the file name below.
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, tmp.path());
    tmp.writeFile(QStringLiteral("Halvorn/Kovrant.conf"), iniText({ { "global/restport", "8443" } }));
    auto source = std::make_unique<QSettings>(
        QSettings::NativeFormat, QSettings::SystemScope, QStringLiteral("Halvorn"), QStringLiteral("Kovrant"));
    ConfigLoader loader(source.get(), SourceKind::Registry);
    // From here on, any access through the caller's pointer would touch a deleted object, so the
    // port has to come from settings the loader opened itself.
    source.reset();
    EXPECT_EQ(loader.port(QStringLiteral("global/restport")), 8443);

    // Changes by others become visible through sync.
    tmp.writeFile(QStringLiteral("Halvorn/Kovrant.conf"), iniText({ { "global/restport", "443" } }));
    // The file was replaced behind the loader's back; without this call it could still answer 8443
    // from memory.
    loader.sync();
    EXPECT_EQ(loader.port(QStringLiteral("global/restport")), 443);
}

} // namespace
