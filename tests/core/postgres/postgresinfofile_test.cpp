/*
 * Exercises loading and writing of the encrypted connection record on real files in a temporary
 * directory. The tests take a cipher from the key file, write a record or raw content with it, and
 * load it again with a fresh cipher that finds its key through the same file; the two sides agree
 * only while that key file stays in place. The load result tells a missing file, which may be
 * created, from one that exists but can't be used, which a later write must leave alone. The
 * remaining tests cover the shared file, unknown keys, a damaged key file and a missing directory.
 */
#include "core/postgres/postgresinfofile.h"

#include "common/base/commonfunctions.h"
#include "common/base/exception.h"
#include "common/base/tripledescipher.h"

#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

using namespace vek::core;
using vek::TripleDesCipher;

namespace {

// Gives -1 when the path can't be examined, which matches no real mode, so a missing file fails
// the comparison.
int modeOf(const QString &path)
{
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // Cuts off the file type bits: a regular file's 0100600 becomes 0600.
    return int(st.st_mode & 07777);
}

// The type is not set because the default "local" is already one the reader accepts.
PostgresInfo sampleInfo()
{
    PostgresInfo info;
    info.host = QStringLiteral("127.0.0.1");
    info.port = 5433;
    info.user = QStringLiteral("postgres");
    // The ë takes two bytes in UTF-8 and the quote is escaped in JSON, so a mix-up of characters
    // and bytes, or a lost escape, would be noticed.
    info.password = QStringLiteral("sëcret\"pw");
    info.dbname = QStringLiteral("sentavia_core_abc123");
    info.instance_name = QStringLiteral("abc123");
    info.deployment_id = QStringLiteral("abc123");
    info.private_password = QStringLiteral("0123456789abcdef0123456789abcdef");
    info.upgrade_v2_status = true;
    return info;
}

// Field by field, so a failure names the field.
void expectSameRecord(const PostgresInfo &actual, const PostgresInfo &expected)
{
    const QVariantMap a = actual.toMap();
    const QVariantMap e = expected.toMap();
    // Values are compared as text, and the checks are not fatal, so one run lists every field that
    // differs.
    for (auto it = e.cbegin(); it != e.cend(); ++it)
        EXPECT_EQ(a.value(it.key()).toString(), it.value().toString()) << it.key().toStdString();
}

} // namespace

class PostgresInfoFileTest : public vek::test::TempDirTest
{
protected:
    QString infoPath() const { return tmp.filePath("tarvex_postgres.dat"); }
    QString sharedPath() const { return tmp.filePath("tarvex_postgres.dat.shared"); }
    QString keyPath() const { return tmp.filePath("tarvex_postgres.cat"); }

    PostgresInfoFile::LoadResult load(bool preferShared = false)
    {
        // Starts without a key on purpose: load() must fetch it from the key file, and creates
        // that file when it is missing.
        TripleDesCipher cipher;
        return PostgresInfoFile::load(cipher, infoPath(), sharedPath(), keyPath(), preferShared);
    }

    // A cipher with the key of the key file (created when missing).
    TripleDesCipher keyedCipher()
    {
        TripleDesCipher cipher;
        cipher.loadOrCreateKeyFile(keyPath());
        return cipher;
    }

    // Writes JSON text encrypted as the system would.
    QString writeEncrypted(const QString &path, const QString &json)
    {
        // Goes round PostgresInfoFile::write, so a test can store keys or values that a record
        // could not hold or that a reader refuses.
        return tmp.writeFile(path, keyedCipher().encryptString(json));
    }
};

TEST_F(PostgresInfoFileTest, WrittenRecordReadsBack)
{
    TripleDesCipher cipher = keyedCipher();
    PostgresInfo info = sampleInfo();
    // Not zero, so that the 0 expected after loading proves the stored count was ignored.
    info.db_connection = 12;
    QString error;
    ASSERT_TRUE(PostgresInfoFile::write(cipher, info, infoPath(), &error)) << error.toStdString();
    // The file holds passwords, so only its owner may read or write it.
    EXPECT_EQ(modeOf(infoPath()), 0600);

    // Raw encrypted bytes, as long as the compact JSON text.
    const QByteArray raw = tmp.readFile(infoPath());
    const QString json = vek::variantMapToJson(info.toMap());
    // The encryption adds neither padding nor a header. Sizes are compared in UTF-8 bytes, as the
    // password's ë makes the character count smaller.
    EXPECT_EQ(raw.size(), json.toUtf8().size());
    EXPECT_TRUE(vek::jsonToVariantMap(QString::fromUtf8(raw)).isEmpty());
    EXPECT_EQ(cipher.decrypt(raw), json);

    const PostgresInfoFile::LoadResult result = load();
    ASSERT_TRUE(result.ok) << result.detail.toStdString();
    EXPECT_EQ(result.path, infoPath());
    EXPECT_FALSE(result.existsUnusable);
    EXPECT_EQ(result.map.size(), 16);
    PostgresInfo expected = info;
    expected.db_connection = 0; // never taken from the file
    expectSameRecord(result.info, expected);
}

TEST_F(PostgresInfoFileTest, MissingFileGivesDefaultsAndMayBeWritten)
{
    const PostgresInfoFile::LoadResult result = load();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, QStringLiteral("Could not read postgres's information file"));
    EXPECT_EQ(result.detail, infoPath());
    EXPECT_EQ(result.path, infoPath());
    // This sets a missing file apart from a broken one: both fail to load, but only here may the
    // write below go ahead.
    EXPECT_FALSE(result.existsUnusable);
    EXPECT_TRUE(result.map.isEmpty());
    expectSameRecord(result.info, PostgresInfo());
    // Loading alone created the key file, even though there was no record to decrypt. The write
    // below then uses that same key.
    EXPECT_EQ(modeOf(keyPath()), 0600);

    QString error;
    EXPECT_TRUE(PostgresInfoFile::write(keyedCipher(), sampleInfo(), result.path, &error)) << error.toStdString();
    EXPECT_TRUE(load().ok);
}

TEST_F(PostgresInfoFileTest, SharedFileIsTakenOnlyWhenPreferredAndPresent)
{
    PostgresInfo primary = sampleInfo();
    PostgresInfo shared = sampleInfo();
    shared.host = QStringLiteral("shared.example");
    const TripleDesCipher cipher = keyedCipher();
    ASSERT_TRUE(PostgresInfoFile::write(cipher, primary, infoPath()));

    // No shared file exists yet, so the preference falls back to the primary one.
    EXPECT_EQ(load(true).path, infoPath());
    ASSERT_TRUE(PostgresInfoFile::write(cipher, shared, sharedPath()));

    struct Row
    {
        const char *name;
        bool preferShared;
        QString path;
        QString host;
    };
    const Row rows[] = {
        { "preferred", true, sharedPath(), QStringLiteral("shared.example") },
        { "not preferred", false, infoPath(), QStringLiteral("127.0.0.1") },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const PostgresInfoFile::LoadResult result = load(row.preferShared);
        ASSERT_TRUE(result.ok);
        EXPECT_EQ(result.path, row.path);
        EXPECT_EQ(result.info.host, row.host);
    }
}

TEST_F(PostgresInfoFileTest, ExtraKeysAreReadButNotWrittenBack)
{
    QVariantMap map = sampleInfo().toMap();
    map.insert("postgres_first_setup", true);
    writeEncrypted("tarvex_postgres.dat", vek::variantMapToJson(map));

    PostgresInfoFile::LoadResult result = load();
    ASSERT_TRUE(result.ok);
    // The loaded map keeps a key the record has no field for; the record itself can't carry it.
    EXPECT_TRUE(result.map.value("postgres_first_setup").toBool());

    result.info.is_need_db_upgrade = true;
    // Replacing an existing file is allowed here because it loaded properly. The write starts from
    // the record, not from the loaded map, and so the extra key is lost.
    ASSERT_TRUE(PostgresInfoFile::write(keyedCipher(), result.info, result.path));
    result = load();
    ASSERT_TRUE(result.ok);
    EXPECT_FALSE(result.map.contains("postgres_first_setup"));
    EXPECT_TRUE(result.info.is_need_db_upgrade);
}

TEST_F(PostgresInfoFileTest, UnusableFileIsReportedAndNeverOverwritten)
{
    struct Row
    {
        const char *name;
        std::function<void()> make;
        const char *error;
        const char *detail; // nullptr: the path
    };
    const Row rows[] = {
        { "empty file", [this] { tmp.writeFile("tarvex_postgres.dat", QByteArray()); },
            "Could not load postgres's information from file", "config file is invalid, host is empty" },
        { "not encrypted with this key",
            [this] {
                // Decrypting with the wrong key raises no error of its own: it yields text that
                // doesn't parse, hence an empty map, and the first check complains about the host
                // just as for an empty file.
                TripleDesCipher other;
                other.setKey(QByteArray(24, 'k'));
                tmp.writeFile("tarvex_postgres.dat", other.encryptString(vek::variantMapToJson(sampleInfo().toMap())));
            },
            "Could not load postgres's information from file", "config file is invalid, host is empty" },
        { "type in capitals",
            [this] {
                // Decrypts and parses correctly, so it is the validation of the type that refuses
                // it.
                QVariantMap map = sampleInfo().toMap();
                map.insert("type", "LOCAL");
                writeEncrypted("tarvex_postgres.dat", vek::variantMapToJson(map));
            },
            "Could not load postgres's information from file", "config file is invalid, type is invalid" },
        { "a directory", [this] { tmp.mkdir("tarvex_postgres.dat"); }, "Could not read postgres's information file",
            nullptr },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from nothing, with a new key. QFile::remove does not delete a directory,
        // so the last row's kind of leftover needs removeRecursively; all of this has to happen
        // before make() sets up the row.
        QFile::remove(keyPath());
        QFile::remove(infoPath());
        QDir(infoPath()).removeRecursively();
        row.make();
        const QFileInfo before(infoPath());
        const QByteArray content = before.isFile() ? tmp.readFile(infoPath()) : QByteArray();

        const PostgresInfoFile::LoadResult result = load();
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.existsUnusable);
        EXPECT_EQ(result.error, QString::fromUtf8(row.error));
        EXPECT_EQ(result.detail, row.detail ? QString::fromUtf8(row.detail) : infoPath());
        expectSameRecord(result.info, PostgresInfo());

        QString error;
        // The refusal comes from write itself, which is given only the path and no load result, so
        // a caller that ignores existsUnusable still can't destroy the file.
        EXPECT_FALSE(PostgresInfoFile::write(keyedCipher(), sampleInfo(), result.path, &error));
        EXPECT_EQ(error, QStringLiteral("Refusing to overwrite postgres's information file that could not be read"));
        // The directory row has no content to compare.
        if (before.isFile()) {
            EXPECT_EQ(tmp.readFile(infoPath()), content);
        }
    }
}

TEST_F(PostgresInfoFileTest, KeyFileFailureEndsTheLoad)
{
    ASSERT_TRUE(PostgresInfoFile::write(keyedCipher(), sampleInfo(), infoPath()));
    const QByteArray content = tmp.readFile(infoPath());
    // One byte short of the 24 a Triple DES key takes.
    tmp.writeFile("tarvex_postgres.cat", QByteArray(23, '\x01'));

    // Unlike an unusable record, a bad key file is not reported through the load result but
    // thrown.
    EXPECT_THROW(load(), vek::Exception);
    // The damaged key file must not be replaced by a new key: the record already on disk was
    // encrypted with the old one and would become unreadable for good.
    EXPECT_EQ(tmp.readFile("tarvex_postgres.cat").size(), 23);
    EXPECT_EQ(tmp.readFile(infoPath()), content);
}

TEST_F(PostgresInfoFileTest, WriteIntoMissingDirectoryFails)
{
    QString error;
    // The key file's directory exists, so the only obstacle is the missing "gone" folder, which
    // write does not create.
    EXPECT_FALSE(
        PostgresInfoFile::write(keyedCipher(), sampleInfo(), tmp.filePath("gone/tarvex_postgres.dat"), &error));
    EXPECT_EQ(error, QStringLiteral("Could not open file for write"));
}
