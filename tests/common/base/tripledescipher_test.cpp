#include "common/base/exception.h"
#include "common/base/tripledescipher.h"

#include "tempdir.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

using namespace vek;
using vek::test::TempDirTest;

namespace {

// Ciphertexts from `openssl enc -des-ede3-cfb8 -nopad` with -K the parity-adjusted key and -iv its first 8 bytes.
struct KnownAnswer
{
    const char *name;
    QByteArray key; // raw, before the parity adjustment
    QByteArray plain;
    QByteArray cipherHex;
};

const KnownAnswer KnownAnswers[] = {
    { "key already of odd parity", QByteArray::fromHex("0123456789abcdeffedcba987654321089abcdef01234567"),
        "The quick brown fox jumps over the lazy dog",
        "3d710f3252941c8574e849da1d35cd7ea143531e783aedf8b524efbc6f5b6b8c1e235ee90a64a998234def" },
    { "key needing parity adjustment", QByteArray::fromHex("000102030405060708090a0b0c0d0e0f1011121314151617"),
        QStringLiteral("Grüße, 世界").toUtf8(), "351066afe48f2e73660bd91970d1ca" },
    { "short key padded with zero bytes", "0123456789", "x", "4e" },
    { "ascii key", "ABCDEFGHIJKLMNOPQRSTUVWX", R"({"host":"127.0.0.1","port":5432})",
        "e95e91eccbe60812032dc247f7bec9392244fa358497ace3b717f709681d50ca" },
};

bool hasOddParity(unsigned char byte)
{
    int ones = 0;
    for (; byte; byte >>= 1)
        ones += byte & 1;
    return ones % 2 == 1;
}

int modeOf(const QString &path)
{
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

template <typename F> QString exceptionMessage(F &&call)
{
    try {
        call();
    } catch (const Exception &e) {
        return e.message();
    }
    return QString();
}

} // namespace

TEST(TripleDesCipher, KnownAnswers)
{
    for (const KnownAnswer &row : KnownAnswers) {
        SCOPED_TRACE(row.name);
        TripleDesCipher cipher;
        cipher.setKey(row.key);
        const QByteArray encrypted = cipher.encrypt(row.plain);
        EXPECT_EQ(encrypted.toHex(), row.cipherHex);
        EXPECT_EQ(encrypted.size(), row.plain.size());
        EXPECT_EQ(cipher.decrypt(QByteArray::fromHex(row.cipherHex)), QString::fromUtf8(row.plain));
        // Each call starts again from the initialisation vector.
        EXPECT_EQ(cipher.encrypt(row.plain), encrypted);
    }
}

TEST(TripleDesCipher, KeyFromBase64MatchesRawKey)
{
    TripleDesCipher cipher;
    cipher.setKeyFromBase64(QStringLiteral("QUJDREVGR0hJSktMTU5PUFFSU1RVVldY")); // "ABCDEFGHIJKLMNOPQRSTUVWX"
    const KnownAnswer &row = KnownAnswers[3];
    EXPECT_EQ(cipher.encryptString(QString::fromUtf8(row.plain)).toHex(), row.cipherHex);
}

TEST(TripleDesCipher, ParityBitsDoNotChangeTheKey)
{
    TripleDesCipher a;
    TripleDesCipher b;
    QByteArray key = QByteArray::fromHex("0123456789abcdeffedcba987654321089abcdef01234567");
    a.setKey(key);
    for (char &c : key)
        c ^= 0x01;
    b.setKey(key);
    EXPECT_EQ(a.encryptString(QStringLiteral("secret")), b.encryptString(QStringLiteral("secret")));
}

TEST(TripleDesCipher, EmptyInputAndMissingKey)
{
    TripleDesCipher cipher;
    EXPECT_FALSE(cipher.hasKey());
    EXPECT_THROW(cipher.encryptString(QStringLiteral("x")), Exception);
    cipher.setKey(KnownAnswers[0].key);
    EXPECT_TRUE(cipher.encrypt(QByteArray()).isEmpty());
    EXPECT_TRUE(cipher.decrypt(QByteArray()).isEmpty());
}

TEST(TripleDesCipher, CryptWorksInPlace)
{
    const KnownAnswer &row = KnownAnswers[0];
    TripleDesCipher cipher;
    cipher.setKey(row.key);
    QByteArray buffer = row.plain;
    cipher.crypt(buffer.constData(), buffer.data(), buffer.size(), true);
    EXPECT_EQ(buffer.toHex(), row.cipherHex);
    cipher.crypt(buffer.constData(), buffer.data(), buffer.size(), false);
    EXPECT_EQ(buffer, row.plain);
}

class KeyFile : public TempDirTest
{
protected:
    QString keyPath() const { return tmp.filePath("tarvex_postgres.cat"); }
};

TEST_F(KeyFile, MissingFileIsGeneratedPrivateAndReused)
{
    TripleDesCipher first;
    first.loadOrCreateKeyFile(keyPath());

    const QByteArray stored = tmp.readFile(keyPath());
    ASSERT_EQ(stored.size(), 24);
    EXPECT_EQ(modeOf(keyPath()), 0600);
    for (char c : stored)
        EXPECT_TRUE(hasOddParity(static_cast<unsigned char>(c)));

    TripleDesCipher second;
    second.loadOrCreateKeyFile(keyPath());
    EXPECT_EQ(tmp.readFile(keyPath()), stored);
    TripleDesCipher raw;
    raw.setKey(stored);
    const QString text = QStringLiteral(R"({"password":"s3cret"})");
    EXPECT_EQ(second.encryptString(text), first.encryptString(text));
    EXPECT_EQ(raw.encryptString(text), first.encryptString(text));
    EXPECT_EQ(second.decrypt(first.encryptString(text)), text);
}

TEST_F(KeyFile, GeneratedKeysDiffer)
{
    TripleDesCipher a;
    TripleDesCipher b;
    a.loadOrCreateKeyFile(tmp.filePath("a.cat"));
    b.loadOrCreateKeyFile(tmp.filePath("b.cat"));
    EXPECT_NE(tmp.readFile("a.cat"), tmp.readFile("b.cat"));
}

TEST_F(KeyFile, BytesAfterTheTwentyFourthAreIgnored)
{
    const KnownAnswer &row = KnownAnswers[0];
    tmp.writeFile("tarvex_postgres.cat", row.key + QByteArray("trailing bytes"));
    TripleDesCipher cipher;
    cipher.loadOrCreateKeyFile(keyPath());
    EXPECT_EQ(cipher.encrypt(row.plain).toHex(), row.cipherHex);
}

TEST_F(KeyFile, UnusableExistingFileIsNeverReplaced)
{
    struct Row
    {
        const char *name;
        std::function<QString(vek::test::TempDir &)> make;
        const char *message;
    };
    const Row rows[] = {
        { "23 bytes", [](vek::test::TempDir &t) { return t.writeFile("short.cat", QByteArray(23, '\x01')); },
            "The password key file is shorter than 24 bytes: %1" },
        { "empty", [](vek::test::TempDir &t) { return t.writeFile("empty.cat", QByteArray()); },
            "The password key file is shorter than 24 bytes: %1" },
        { "a directory", [](vek::test::TempDir &t) { return t.mkdir("dir.cat"); },
            "Could not read the password key file: %1" },
        { "a dangling link",
            [](vek::test::TempDir &t) {
                const QString link = t.filePath("dangling.cat");
                QFile::link(t.filePath("gone"), link);
                return link;
            },
            "Could not read the password key file: %1" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QString path = row.make(tmp);
        const QFileInfo before(path);
        const QByteArray content = before.isFile() ? tmp.readFile(path) : QByteArray();

        TripleDesCipher cipher;
        EXPECT_EQ(
            exceptionMessage([&] { cipher.loadOrCreateKeyFile(path); }), QString::fromUtf8(row.message).arg(path));
        EXPECT_FALSE(cipher.hasKey());
        if (before.isFile()) {
            EXPECT_EQ(tmp.readFile(path), content);
        }
        EXPECT_FALSE(QFileInfo::exists(tmp.filePath("gone")));
    }
}

TEST_F(KeyFile, KeyThatCannotBeStoredIsAnError)
{
    const QString path = tmp.filePath("no/such/dir/tarvex_postgres.cat");
    TripleDesCipher cipher;
    EXPECT_EQ(exceptionMessage([&] { cipher.loadOrCreateKeyFile(path); }),
        QStringLiteral("Could not create the password key file: %1").arg(path));
    EXPECT_FALSE(cipher.hasKey());
    EXPECT_FALSE(QFileInfo::exists(path));
}
