/*
 * Exercises the shared helpers for JSON text, digests, files and folders, log clean-up, random
 * text, text comparison, enum names and YAML extraction. Many tests walk a table of rows and put
 * the row's name in the trace, so that a failure says which case broke. The file tests build their
 * trees through the tmp member of TempDirTest, whose functions take paths relative to the
 * temporary folder, and then look at what is left on disk. Tests about access rights hand the tree
 * to a user whom permission bits bind, run the helper as that user, and give the rights back
 * afterwards.
 */
#include "common/base/commonfunctions.h"
#include "common/base/copyfile.h"
#include "common/base/exception.h"
#include "common/base/folderhandle.h"

#include "asuser.h"
#include "fifo.h"
#include "tempdir.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vek;
using vek::test::TempDirTest;

namespace {

// The digests of this pangram are widely published, so the values expected for it do not depend on
// the code under test.
const QString Fox = QStringLiteral("The quick brown fox jumps over the lazy dog");

// Gives a file an exact modification time. Qt sets file times through an open file only, hence the
// open, which with ReadWrite would also create a missing file. A failed ASSERT leaves just this
// helper; the calling test runs on with the failure recorded.
void setModified(const QString &path, const QDateTime &time)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(time, QFileDevice::FileModificationTime));
}

// Lists what is below root as sorted relative paths, calling itself for each subfolder: sub with
// b.txt inside gives "sub" and "sub/b.txt". Contents are not compared, so callers read the files
// that matter. isDir() is also true for a link to a folder, so such a link would be walked too.
QStringList treeOf(const QString &root)
{
    QStringList entries;
    const QDir dir(root);
    // Without Hidden, entries such as .git would be absent from both lists and a copy that lost
    // them would still compare equal. NoDotAndDotDot keeps the recursion from walking into the
    // folder itself or its parent.
    for (const QFileInfo &info : dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
        entries << info.fileName();
        if (info.isDir()) {
            for (const QString &child : treeOf(info.filePath()))
                entries << info.fileName() + QLatin1Char('/') + child;
        }
    }
    // Folder order can differ between two equal trees; sorting makes the lists comparable.
    entries.sort();
    return entries;
}

} // namespace

// ---- JSON text and containers ----

TEST(Json, ObjectTextToMap)
{
    const QVariantMap map = jsonToVariantMap(QStringLiteral(R"({"a":1,"b":[true,null],"c":{"d":"x"},"e":"Grüße"})"));
    ASSERT_EQ(map.size(), 4);
    EXPECT_EQ(map.value("a").toInt(), 1);
    // The null in the array is an element like any other, so the list has two entries, not one.
    EXPECT_EQ(map.value("b").toList().size(), 2);
    EXPECT_TRUE(map.value("b").toList().at(0).toBool());
    EXPECT_EQ(map.value("c").toMap().value("d").toString(), QStringLiteral("x"));
    EXPECT_EQ(map.value("e").toString(), QStringLiteral("Grüße"));
}

// A caller cannot tell broken text from text whose top level is of the other kind: both give an
// empty container and no exception.
TEST(Json, TextOfTheWrongKindOrBrokenGivesEmptyContainers)
{
    struct Row
    {
        const char *name;
        QString text;
    };
    const Row mapRows[] = {
        { "array", QStringLiteral("[1,2]") },
        { "empty", QString() },
        { "broken", QStringLiteral(R"({"a":)") },
        { "scalar", QStringLiteral("42") },
    };
    for (const Row &row : mapRows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(jsonToVariantMap(row.text).isEmpty());
    }
    const Row listRows[] = {
        { "object", QStringLiteral(R"({"a":1})") },
        { "empty", QString() },
        { "broken", QStringLiteral("[1,") },
    };
    for (const Row &row : listRows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(jsonToVariantList(row.text).isEmpty());
    }
    EXPECT_EQ(jsonToVariantList(QStringLiteral(R"([1,"x",{"k":false}])")).size(), 3);
}

// QVariantMap keeps its keys sorted, so "b", inserted first here, comes out after "a". The text
// can therefore be compared as a whole.
TEST(Json, ContainersToCompactText)
{
    const QVariantMap map { { "b", QStringLiteral("x y") }, { "a", 1 },
        { "n", QVariantMap { { "l", QVariantList { true, 2.5 } } } } };
    EXPECT_EQ(variantMapToJson(map), QStringLiteral(R"({"a":1,"b":"x y","n":{"l":[true,2.5]}})"));
    EXPECT_EQ(
        variantListToJson(QVariantList { 1, QStringLiteral("a"), QVariantMap() }), QStringLiteral(R"([1,"a",{}])"));
    // Both sides have been through the parser, so whatever numeric types it picks for 1 and 2.5
    // are the same on each side.
    EXPECT_EQ(jsonToVariantMap(variantMapToJson(map)),
        jsonToVariantMap(QStringLiteral(R"({"a":1,"b":"x y","n":{"l":[true,2.5]}})")));
}

// The body has a space after each colon and comma, unlike the compact text of variantMapToJson(),
// and the test pins it character by character. A null text still gives an empty string, not a JSON
// null.
TEST(ErrorJson, KeepsTheBodyLayout)
{
    EXPECT_EQ(
        errorJson(404, QStringLiteral("Not found")), QStringLiteral(R"({"error_code": 404, "error": "Not found"})"));
    EXPECT_EQ(errorJson(-1, QString()), QStringLiteral(R"({"error_code": -1, "error": ""})"));
}

// The second text would, if pasted in unescaped, close its string and add the members "admin" and
// "y", making four in all. Parsing the body back must give exactly two members and the original
// text.
TEST(ErrorJson, TextIsEscapedAsOneJsonString)
{
    const QString texts[] = {
        QStringLiteral(R"(say "hi")"),
        QStringLiteral(R"(x", "admin": true, "y": ")"),
        QStringLiteral("back\\slash\nnew line\ttab"),
        QStringLiteral("Grüße"),
    };
    for (const QString &text : texts) {
        SCOPED_TRACE(text.toStdString());
        const QString body = errorJson(400, text);
        const QVariantMap parsed = jsonToVariantMap(body);
        ASSERT_EQ(parsed.size(), 2) << body.toStdString();
        EXPECT_EQ(parsed.value("error_code").toInt(), 400);
        EXPECT_EQ(parsed.value("error").toString(), text);
    }
    // Pins the escaped form itself; the loop above would also accept another spelling that parses
    // to the same text.
    EXPECT_EQ(
        errorJson(400, QStringLiteral(R"(say "hi")")), QStringLiteral(R"({"error_code": 400, "error": "say \"hi\""})"));
}

TEST(JsonAccessors, ReturnValuesOrThrowWithTheKey)
{
    const QJsonObject object = QJsonDocument::fromJson(R"({"arr":[1],"obj":{"k":1},"str":"s","num":5})").object();
    struct Row
    {
        const char *name;
        std::function<void()> call;
        const char *message; // nullptr: no exception
    };
    // The name in a message is what the caller passed: toObject() is given "list" for the member
    // "arr" and reports 'list'. The lambdas hold object by reference, so the rows must not outlive
    // it.
    const Row rows[] = {
        { "array", [&] { EXPECT_EQ(json::getArray(object, "arr").size(), 1); }, nullptr },
        { "array missing", [&] { json::getArray(object, "missing"); }, "Missing key in object; key='missing'" },
        { "array of string", [&] { json::getArray(object, "str"); }, "'str' is not an list" },
        { "object", [&] { EXPECT_EQ(json::getObject(object, "obj").value("k").toInt(), 1); }, nullptr },
        { "object missing", [&] { json::getObject(object, "nope"); }, "Missing key in object; key='nope'" },
        { "object of number", [&] { json::getObject(object, "num"); }, "'num' is not an object" },
        { "string", [&] { EXPECT_EQ(json::getString(object, "str"), QStringLiteral("s")); }, nullptr },
        { "string missing", [&] { json::getString(object, "x"); }, "Missing key in object; key='x'" },
        { "string of number", [&] { json::getString(object, "num"); }, "'num' is not a string" },
        { "toObject", [&] { EXPECT_EQ(json::toObject("o", object.value("obj")).size(), 1); }, nullptr },
        { "toObject of array", [&] { json::toObject("list", object.value("arr")); }, "'list' is not an object" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.message) {
            EXPECT_NO_THROW(row.call());
            continue;
        }
        try {
            row.call();
            // ADD_FAILURE records the missing exception without leaving the test, so the remaining
            // rows still run.
            ADD_FAILURE() << "no exception";
        } catch (const Exception &e) {
            EXPECT_EQ(e.message(), QString::fromUtf8(row.message));
            EXPECT_EQ(e.code(), 0);
        }
    }
}

// ---- digests ----

TEST(Hash, KnownDigestsOfTexts)
{
    struct Row
    {
        QString text;
        QCryptographicHash::Algorithm algorithm;
        const char *digest;
    };
    // The row with non-ASCII letters fixes the encoding in which text is turned into bytes;
    // another encoding would give another digest. Digests are expected in lower-case hex.
    const Row rows[] = {
        { Fox, QCryptographicHash::Md5, "9e107d9d372bb6826bd81d3542a419d6" },
        { Fox, QCryptographicHash::Sha1, "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12" },
        { Fox, QCryptographicHash::Sha256, "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592" },
        { QStringLiteral("Grüße"), QCryptographicHash::Sha1, "f649751d6e1bb46f8c86a8e0300237c33df07074" },
        { QString(), QCryptographicHash::Md5, "d41d8cd98f00b204e9800998ecf8427e" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.digest);
        EXPECT_EQ(hashString(row.text, row.algorithm), QLatin1String(row.digest));
    }
}

class HashFile : public TempDirTest
{
};

// The content is 40 × 256 = 10240 bytes and holds every byte value, so a zero byte or a value
// above 127 that was treated as text would show in the digest.
TEST_F(HashFile, KnownDigestsOfAFile)
{
    QByteArray content;
    for (int i = 0; i < 40; ++i)
        for (int b = 0; b < 256; ++b)
            content.append(char(b));
    const QString path = tmp.writeFile("data.bin", content);

    EXPECT_EQ(hashFile(path, QCryptographicHash::Md5), QStringLiteral("c3cd26e07e555c0116db237fbc06d99c"));
    EXPECT_EQ(hashFile(path, QCryptographicHash::Sha1), QStringLiteral("36812e99f2d591c5114a7b09519ea9d7daba2380"));
    // The device is handed over unopened: hashFileDevice() opens it by itself and, as the last
    // check shows, closes it again.
    QFile file(path);
    EXPECT_EQ(hashFileDevice(&file, QCryptographicHash::Sha256),
        QStringLiteral("e96760a87768717bcebcfd25ddc7d46b4dbc95a4b0014def080c08539f7d90d0"));
    EXPECT_FALSE(file.isOpen());
}

// Longer than one read, and not a multiple of it: every chunk and the short last one enter the digest.
TEST_F(HashFile, FileOfManyReadsHasTheDigestOfItsWholeContent)
{
    QByteArray content;
    // The length comes to 716813 bytes. The term i * 7 alone would repeat every 256 bytes; i / 251
    // shifts the pattern as it goes, so that a chunk hashed in the place of another does not go
    // unnoticed.
    for (int i = 0; content.size() < 700 * 1024 + 13; ++i)
        content.append(char(i * 7 + i / 251));
    const QString path = tmp.writeFile("large.bin", content);
    for (const auto algorithm : { QCryptographicHash::Sha256, QCryptographicHash::Sha1 }) {
        SCOPED_TRACE(int(algorithm));
        // The expected digest comes from Qt's one-call hash over the bytes in memory, which
        // involves no reading in chunks.
        EXPECT_EQ(hashFile(path, algorithm), QString::fromLatin1(QCryptographicHash::hash(content, algorithm).toHex()));
    }
}

// A file that cannot be opened must not yield the digest of no data, which would look like a valid
// result; the exception carries the full path.
TEST_F(HashFile, UnopenableFileThrowsWithItsName)
{
    const QString path = tmp.filePath("missing.bin");
    try {
        hashFile(path, QCryptographicHash::Sha256);
        FAIL() << "no exception";
    } catch (const Exception &e) {
        EXPECT_EQ(e.message(), QStringLiteral("File could not be open: ") + path);
    }
}

TEST(Hash, IsHashStringAcceptsTheThreeLengthsOnly)
{
    struct Row
    {
        const char *name;
        QString text;
        bool expected;
    };
    // The accepted lengths are 32, 40 and 64 hex digits in either letter case; 39 and 41 test both
    // sides of 40. The trailing newline has a row of its own because $ in a regular expression
    // also matches just before a final newline.
    const Row rows[] = {
        { "md5", QString(32, QLatin1Char('a')), true },
        { "sha1 in capitals", QStringLiteral("2FD4E1C67A2D28FCED849EE1BB76E7391B93EB12"), true },
        { "sha256", QString(64, QLatin1Char('0')), true },
        { "39 digits", QString(39, QLatin1Char('f')), false },
        { "41 digits", QString(41, QLatin1Char('f')), false },
        { "not hex", QString(32, QLatin1Char('g')), false },
        { "trailing newline", QString(32, QLatin1Char('a')) + QLatin1Char('\n'), false },
        { "empty", QString(), false },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(isHashString(row.text), row.expected);
    }
}

// Each digest length matches exactly one pattern; one digit more matches none.
TEST(Hash, HashStringPatternsMatchOneLengthEach)
{
    const QStringList &patterns = hashStringPatterns();
    ASSERT_EQ(patterns.size(), 3);
    const struct
    {
        int length;
        int matches;
    } rows[] = { { 32, 1 }, { 40, 1 }, { 64, 1 }, { 33, 0 } };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.length);
        int matches = 0;
        // The patterns must be anchored at both ends: unanchored ones would find 32 digits inside
        // 33, and 64 digits would match all three patterns instead of one.
        for (const QString &pattern : patterns)
            matches += QRegularExpression(pattern).match(QString(row.length, QLatin1Char('e'))).hasMatch() ? 1 : 0;
        EXPECT_EQ(matches, row.matches);
    }
}

// ---- files and directories ----

class Files : public TempDirTest
{
};

TEST_F(Files, CopyDirectoryCopiesTheWholeTreeHiddenEntriesIncluded)
{
    tmp.writeFile("src/a.txt", "a");
    tmp.writeFile("src/.hidden", "h");
    tmp.writeFile("src/sub/b.txt", "b");
    tmp.writeFile("src/sub/deeper/c.txt", "c");
    tmp.writeFile("src/.git/config", "g");
    // An empty folder has no file whose copying would create it, so it shows that folders are
    // copied in their own right.
    tmp.mkdir("src/empty");
    // The destination has to exist beforehand, and the content of src lands directly in it:
    // src/.git/config becomes dst/.git/config, not dst/src/.git/config.
    const QString destination = tmp.mkdir("dst");

    ASSERT_TRUE(copyDirectory(tmp.filePath("src"), destination));
    EXPECT_EQ(treeOf(destination), treeOf(tmp.filePath("src")));
    // treeOf() compares names only, so two files are read back, one from a hidden folder and one
    // two levels down.
    EXPECT_EQ(tmp.readFile("dst/.git/config"), QByteArray("g"));
    EXPECT_EQ(tmp.readFile("dst/sub/deeper/c.txt"), QByteArray("c"));
}

TEST_F(Files, CopyFileKeepsBytesAndPermissionsAndNeverOverwrites)
{
    // Larger than one copy block, so that the loop is crossed.
    QByteArray bytes(600 * 1024 + 7, Qt::Uninitialized);
    // The pattern has a period of 251 bytes, a prime, so it does not line up with blocks of a
    // power-of-two size and a misplaced block changes the bytes.
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 31 % 251);
    const QString source = tmp.writeFile("a.bin", bytes);
    // The execute bit is the telling one, since a newly created file does not normally have it and
    // the copy must set it on purpose.
    const QFileDevice::Permissions permissions
        = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    ASSERT_TRUE(QFile::setPermissions(source, permissions));

    ASSERT_TRUE(copyFile(source, tmp.filePath("b.bin")));
    EXPECT_EQ(tmp.readFile("b.bin"), bytes);
    // Both sides are read back instead of comparing with the constant, because on Unix
    // permissions() also reports what the current user may do.
    EXPECT_EQ(QFile::permissions(tmp.filePath("b.bin")), QFile::permissions(source));

    tmp.writeFile("old.bin", "old");
    // An existing target makes the copy fail and keeps its content. The calls after it show that a
    // missing source leaves no target behind and that missing parent folders are not created.
    EXPECT_FALSE(copyFile(source, tmp.filePath("old.bin")));
    EXPECT_EQ(tmp.readFile("old.bin"), QByteArray("old"));
    EXPECT_FALSE(copyFile(tmp.filePath("missing"), tmp.filePath("c.bin")));
    EXPECT_FALSE(QFileInfo::exists(tmp.filePath("c.bin")));
    EXPECT_FALSE(copyFile(source, tmp.filePath("no/such/folder/d.bin")));
}

// Sources the kernel cannot copy by itself are read and written; a folder is no file to copy, nor is a
// FIFO, which is refused without waiting for a writer or for what a writer sends.
TEST_F(Files, CopyFileOfSpecialSources)
{
    // The kernel states a size of 0 for this file although reading it gives data, so a copy that
    // trusted the size would be empty. The command line does not change while the test runs, so
    // what is read here can serve as the expected content.
    QFile cmdline(QStringLiteral("/proc/self/cmdline"));
    ASSERT_TRUE(cmdline.open(QIODevice::ReadOnly));
    const QByteArray arguments = cmdline.readAll();
    ASSERT_FALSE(arguments.isEmpty());
    vek::test::Fifo noWriter(tmp.filePath("nowriter"));
    vek::test::Fifo silent(tmp.filePath("silent"), vek::test::Fifo::SilentWriter);
    // Opening the link would open the FIFO behind it, so the refusal has to cover what the link
    // leads to as well.
    ASSERT_TRUE(QFile::link(noWriter.path(), tmp.filePath("fifolink")));
    const struct
    {
        const char *name;
        QString source;
        bool copied;
        QByteArray content;
    } rows[] = {
        { "empty file", tmp.writeFile("empty", QByteArray()), true, QByteArray() },
        { "proc file without a stated size", QStringLiteral("/proc/self/cmdline"), true, arguments },
        { "folder", tmp.mkdir("folder"), false, QByteArray() },
        { "FIFO without a writer", noWriter.path(), false, QByteArray() },
        { "FIFO whose writer sends nothing", silent.path(), false, QByteArray() },
        { "link to a FIFO", tmp.filePath("fifolink"), false, QByteArray() },
    };
    int i = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a target of its own, copy0 to copy5, because copyFile() refuses a target
        // that exists.
        const QString target = tmp.filePath(QStringLiteral("copy%1").arg(i++));
        // Starts as the opposite of the expected result, so a call that never sets it fails the
        // row.
        bool copied = !row.copied;
        EXPECT_TRUE(
            vek::test::returnsWithoutWaiting([&] { copied = copyFile(row.source, target); }, { &noWriter, &silent }));
        EXPECT_EQ(copied, row.copied);
        // A refused source must not leave an empty target behind.
        EXPECT_EQ(QFileInfo::exists(target), row.copied);
        if (row.copied) {
            EXPECT_EQ(tmp.readFile(QFileInfo(target).fileName()), row.content);
        }
    }
}

// One file that is already there fails the whole copy and keeps its old content. A missing
// destination folder is a failure too; it is not created.
TEST_F(Files, CopyDirectoryFailsOnAnExistingFileOrMissingDestination)
{
    tmp.writeFile("src/a.txt", "new");
    tmp.writeFile("dst/a.txt", "old");
    EXPECT_FALSE(copyDirectory(tmp.filePath("src"), tmp.filePath("dst")));
    EXPECT_EQ(tmp.readFile("dst/a.txt"), QByteArray("old"));
    EXPECT_FALSE(copyDirectory(tmp.filePath("src"), tmp.filePath("nowhere")));
}

// The result says whether a folder is left under that name, not whether something was removed: a
// missing path and a plain file both count as success, and the file stays. The error text is still
// empty after these calls.
TEST_F(Files, RemoveDirectory)
{
    tmp.writeFile("tree/sub/.x", "x");
    const QString file = tmp.writeFile("plain.txt", "keep");
    QString error;

    EXPECT_TRUE(removeDirectory(tmp.filePath("tree"), &error));
    EXPECT_FALSE(QFileInfo::exists(tmp.filePath("tree")));
    EXPECT_TRUE(removeDirectory(file, &error));
    EXPECT_TRUE(QFileInfo::exists(file));
    EXPECT_TRUE(removeDirectory(tmp.filePath("missing"), &error));
    EXPECT_TRUE(error.isEmpty());
    tmp.writeFile("slashed/sub/x", "x");
    // With a slash at the end nothing follows the last separator, yet the folder named before it
    // must go.
    EXPECT_TRUE(removeDirectory(tmp.filePath("slashed/"), &error));
    EXPECT_FALSE(QFileInfo::exists(tmp.filePath("slashed")));

    // A link named as the folder is neither followed nor removed.
    tmp.writeFile("elsewhere/keep", "keep");
    ASSERT_TRUE(QFile::link(tmp.filePath("elsewhere"), tmp.filePath("linked")));
    EXPECT_FALSE(removeDirectory(tmp.filePath("linked"), &error));
    EXPECT_EQ(error, QStringLiteral("Cannot remove directory: %1").arg(tmp.filePath("linked")));
    EXPECT_EQ(tmp.readFile("elsewhere/keep"), QByteArray("keep"));
    EXPECT_TRUE(QFileInfo(tmp.filePath("linked")).isSymLink());
}

TEST_F(Files, RemoveDirectoryFollowsNoLinkSwappedInWhileItWalks)
{
    // Subfolders of the tree and links to target trade places again and again while the removal walks:
    // whatever it meets, what the links lead to stays.
    const QStringList kept = { "target/a", "target/b", "target/c" };
    for (const QString &name : kept)
        tmp.writeFile(name, "keep");
    // The encoded names are made once, before the threads start, so that the swapping loop does
    // nothing but rename and gets in as many swaps as it can.
    constexpr int Pairs = 4;
    std::vector<std::pair<QByteArray, QByteArray>> pairs;
    for (int i = 0; i < Pairs; ++i)
        pairs.emplace_back(QFile::encodeName(tmp.filePath(QStringLiteral("tree/sub%1").arg(i))),
            QFile::encodeName(tmp.filePath(QStringLiteral("link%1").arg(i))));
    // Opened on the temporary folder to clear up between rounds; the names given to removeTree()
    // below are relative to it.
    const FolderHandle scratch(tmp.path(), Links::Follow);
    for (int round = 0; round < 30; ++round) {
        for (int i = 0; i < Pairs; ++i) {
            tmp.writeFile(QStringLiteral("tree/sub%1/a").arg(i), "tree");
            tmp.writeFile(QStringLiteral("tree/sub%1/deeper/b").arg(i), "tree");
            // QFile::link() fails when the name is taken, so this relies on the end of the
            // previous round having removed every link name.
            ASSERT_TRUE(QFile::link(tmp.filePath("target"), QFile::decodeName(pairs[i].second)));
        }
        std::atomic<bool> removed { false };
        std::thread swapper([&] {
            // RENAME_EXCHANGE swaps two existing names in one step, so neither is missing in
            // between. Once the removal has taken a subfolder the call for its pair fails, which
            // is ignored.
            while (!removed) {
                for (const auto &[sub, link] : pairs)
                    ::renameat2(AT_FDCWD, sub.constData(), AT_FDCWD, link.constData(), RENAME_EXCHANGE);
            }
        });
        // The result is not checked, because a swap can make the removal fail and that is allowed
        // here. What counts is that the files in target survive.
        removeDirectory(tmp.filePath("tree"));
        removed = true;
        // The flag is set before the join, or the loop would not end, and the join comes before
        // the next ASSERT: leaving the test with a joinable thread would terminate the process.
        swapper.join();
        for (const QString &name : kept)
            ASSERT_TRUE(QFileInfo::exists(tmp.filePath(name))) << "round " << round << ": " << name.toStdString();
        // Whichever of each pair is left goes, as what it is by now.
        ASSERT_TRUE(scratch.removeTree("tree"));
        // After the swaps a link name may hold a whole subfolder, so it is cleared with
        // removeTree() like the tree itself.
        for (int i = 0; i < Pairs; ++i)
            ASSERT_TRUE(scratch.removeTree(QStringLiteral("link%1").arg(i)));
    }
}

// The parent is only searched, never listed: a user who may search and write it but not read it removes
// its own folder there.
TEST_F(Files, RemoveDirectoryNeedsNoRightToListTheParent)
{
    // Permission bits do not hold root back, so when run as root the removal is done under another
    // user id; an ordinary user keeps its own.
    const uid_t user = ::geteuid() == 0 ? 65534 : ::geteuid();
    const QString parent = tmp.mkdir("parent");
    const QString file = tmp.writeFile("parent/work/sub/file", "x");
    // lchown() changes a link itself and not what it leads to. For an ordinary user this hands the
    // files to their present owner and changes nothing.
    for (const QString &path : { parent, tmp.filePath("parent/work"), tmp.filePath("parent/work/sub"), file })
        ASSERT_EQ(::lchown(QFile::encodeName(path).constData(), user, ::getegid()), 0);
    // Search permission for others lets the user pass through the temporary folder by name without
    // listing it.
    ASSERT_EQ(::chmod(QFile::encodeName(tmp.path()).constData(), 0711), 0);
    // 0311 gives the owner write and search but no read. Removing an entry needs just those two on
    // the parent, while opening the parent for listing would fail.
    ASSERT_EQ(::chmod(QFile::encodeName(parent).constData(), 0311), 0);
    bool removed = false;
    QString error;
    vek::test::asUser(user, [&] { removed = removeDirectory(tmp.filePath("parent/work"), &error); });
    // The full rights come back before the checks, so the parent can be listed again whatever the
    // outcome.
    ASSERT_EQ(::chmod(QFile::encodeName(parent).constData(), 0700), 0);
    EXPECT_TRUE(removed) << error.toStdString();
    EXPECT_FALSE(QFileInfo::exists(tmp.filePath("parent/work")));
}

// A folder that stays is a failure, also one the caller cannot reach: it is not missing.
TEST_F(Files, RemoveDirectoryReportsAFailure)
{
    const uid_t user = ::geteuid() == 0 ? 65534 : ::geteuid();
    struct Row
    {
        const char *name;
        QString folder;
        QString kept;
    } rows[] = {
        { "an entry below cannot be removed", tmp.mkdir("locked"), tmp.writeFile("locked/inner/f", "f") },
        { "the folder cannot be reached", tmp.filePath("closed/work"), tmp.writeFile("closed/work/f", "f") },
    };
    // The folder closed is left out on purpose: when run as root it stays root's, and that is what
    // shuts the user out.
    for (const QString &path : { tmp.filePath("locked"), tmp.filePath("locked/inner"), rows[0].kept,
             tmp.filePath("closed/work"), rows[1].kept })
        ASSERT_EQ(::lchown(QFile::encodeName(path).constData(), user, ::getegid()), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(tmp.path()).constData(), 0711), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(tmp.filePath("locked")).constData(), 0700), 0);
    // Without write permission on inner its file f cannot be unlinked, so the removal gets as far
    // as inner and must report that it could not finish.
    ASSERT_EQ(::chmod(QFile::encodeName(tmp.filePath("locked/inner")).constData(), 0500), 0);
    // Closed to the user, whose own folder is inside: root's, or, run as a user, the user's own without rights.
    const QByteArray closed = QFile::encodeName(tmp.filePath("closed"));
    ASSERT_EQ(::chmod(closed.constData(), ::geteuid() == 0 ? 0700 : 0), 0);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Starts as true, so the row fails if the call does not run.
        bool removed = true;
        QString error;
        vek::test::asUser(user, [&] { removed = removeDirectory(row.folder, &error); });
        EXPECT_FALSE(removed);
        EXPECT_EQ(error, QStringLiteral("Cannot remove directory: %1").arg(row.folder));
        EXPECT_TRUE(QFileInfo::exists(row.kept)) << "the folder did not stay";
    }
    // The write permission on inner comes back so that f can be removed again.
    ASSERT_EQ(::chmod(QFile::encodeName(tmp.filePath("locked/inner")).constData(), 0700), 0);
    ASSERT_EQ(::chmod(closed.constData(), 0700), 0);
}

// The row's name is also the folder's path. A missing folder counts as empty, while a hidden file
// or a subfolder is enough to make it not empty.
TEST_F(Files, IsDirectoryEmpty)
{
    tmp.mkdir("empty");
    tmp.writeFile("hidden/.keep", "");
    tmp.mkdir("withdir/sub");
    tmp.writeFile("withfile/f", "");
    struct Row
    {
        const char *name;
        bool expected;
    };
    const Row rows[] = {
        { "empty", true },
        { "missing", true },
        { "hidden", false },
        { "withdir", false },
        { "withfile", false },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(isDirectoryEmpty(tmp.filePath(row.name)), row.expected);
    }
}

// An existing file ends up empty but with the mode it had. The mode tested has group read and no
// rights for others, so a file made anew with default rights would probably differ.
TEST_F(Files, TouchCreationTimeMakesAnEmptyFileAndKeepsItsMode)
{
    const QString existing = tmp.writeFile("app.log", "old lines\n");
    const QFileDevice::Permissions mode = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup;
    ASSERT_TRUE(QFile::setPermissions(existing, mode));

    touchCreationTime(existing);
    const QFileInfo info(existing);
    ASSERT_TRUE(info.exists());
    EXPECT_EQ(info.size(), 0);
    // permissions() also holds the rights of the current user, which depend on who runs the test.
    // The mask leaves the nine owner, group and other bits.
    EXPECT_EQ(info.permissions()
            & (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                | QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther
                | QFileDevice::ExeOther),
        mode);

    const QString fresh = tmp.filePath("new.log");
    touchCreationTime(fresh);
    EXPECT_TRUE(QFileInfo::exists(fresh));
    touchCreationTime(tmp.filePath("no/such/dir/x.log")); // ignored
}

class KeepNewestFiles : public TempDirTest
{
protected:
    // 30 matching files, the oldest first; the oldest one is hidden.
    QStringList makeFiles()
    {
        const QDateTime base = QDateTime::fromSecsSinceEpoch(1'600'000'000);
        QStringList names;
        for (int i = 0; i < 30; ++i) {
            const QString name
                = i == 0 ? QStringLiteral(".oldest.gz") : QStringLiteral("app-%1.gz").arg(i, 2, 10, QLatin1Char('0'));
            const QString path = tmp.writeFile(name, "x");
            // The files are made within moments of each other, so explicit times one minute apart
            // give them a definite order: app-01 is 60 seconds newer than the hidden file, app-29
            // is 1740 seconds newer.
            setModified(path, base.addSecs(60 * i));
            names << name;
        }
        // This file is an hour older than the oldest match, so it would be the first to go if the
        // name pattern were ignored.
        setModified(tmp.writeFile("other.log", "x"), base.addSecs(-3600));
        // The link's name matches *.gz, but a link must be neither counted nor deleted.
        QFile::link(tmp.filePath("app-05.gz"), tmp.filePath("link.gz"));
        return names;
    }
};

TEST_F(KeepNewestFiles, DeletesOnlyTheOldestBeyondTheCount)
{
    const QStringList names = makeFiles();
    // 30 regular files match and 29 stay, so one goes. Counting the link as well would make it 31
    // and delete two.
    EXPECT_EQ(Log::keepNewestFiles(tmp.path(), 29, QStringLiteral("*.gz")), 1);
    EXPECT_FALSE(QFileInfo::exists(tmp.filePath(names.first())));
    for (int i = 1; i < names.size(); ++i)
        EXPECT_TRUE(QFileInfo::exists(tmp.filePath(names.at(i)))) << names.at(i).toStdString();
    EXPECT_TRUE(QFileInfo::exists(tmp.filePath("other.log")));
    EXPECT_TRUE(QFileInfo(tmp.filePath("link.gz")).isSymLink());

    // 29 are left and 25 stay, so the next four go, app-01 to app-04; app-05 is the oldest that
    // remains.
    EXPECT_EQ(Log::keepNewestFiles(tmp.path(), 25, QStringLiteral("*.gz")), 4);
    for (int i = 1; i <= 4; ++i)
        EXPECT_FALSE(QFileInfo::exists(tmp.filePath(names.at(i))));
    EXPECT_TRUE(QFileInfo::exists(tmp.filePath(names.at(5))));
}

TEST_F(KeepNewestFiles, NegativeOrLargeCountDeletesNothing)
{
    makeFiles();
    // A negative count means no limit. A count equal to the number of matches, 30, is the boundary
    // at which nothing goes yet.
    EXPECT_EQ(Log::keepNewestFiles(tmp.path(), -1, QStringLiteral("*.gz")), 0);
    EXPECT_EQ(Log::keepNewestFiles(tmp.path(), 30, QStringLiteral("*.gz")), 0);
    EXPECT_EQ(
        QDir(tmp.path()).entryList(QStringList { "*.gz" }, QDir::Files | QDir::Hidden | QDir::NoSymLinks).size(), 30);
    // The narrower pattern matches the 29 app files, and a count of 0 deletes them all. The hidden
    // file does not match and stays, although it is the oldest.
    EXPECT_EQ(Log::keepNewestFiles(tmp.path(), 0, QStringLiteral("app-*.gz")), 29);
    EXPECT_TRUE(QFileInfo::exists(tmp.filePath(".oldest.gz")));
}

// ---- other helpers ----

TEST(RandomString, LengthAndAlphabet)
{
    EXPECT_TRUE(randomString(0).isEmpty());
    const QString alphabet = QStringLiteral("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ(randomString(16).size(), 16);

    // Enough draws that every character shows up unless the range is wrong.
    const QString many = randomString(62 * 200);
    // 12400 draws give about 200 for each of the 62 characters, so the chance that one is missing
    // by accident is negligible.
    ASSERT_EQ(many.size(), 62 * 200);
    QSet<QChar> seen;
    for (QChar c : many) {
        ASSERT_TRUE(alphabet.contains(c)) << c.unicode();
        seen.insert(c);
    }
    // Each character was found in the alphabet above, so 62 different ones are the whole alphabet.
    EXPECT_EQ(seen.size(), 62);
    EXPECT_NE(randomString(32), randomString(32));
}

// Threads that started from the same generator state would produce equal texts, and the set of
// distinct results would be smaller than eight.
TEST(RandomString, ConcurrentCallersGetDistinctValidTexts)
{
    // The vector has its full size before the threads start and each thread writes just its own
    // element, so no lock is needed; the joins come before the first read.
    std::vector<QString> results(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&results, i] {
            QString all;
            for (int n = 0; n < 200; ++n)
                all += randomString(20);
            results[i] = all;
        });
    }
    for (std::thread &t : threads)
        t.join();
    const QSet<QString> distinct(results.begin(), results.end());
    EXPECT_EQ(distinct.size(), int(results.size()));
    // Each thread joined 200 texts of 20 characters, so a shorter result means that a call gave
    // too few.
    for (const QString &r : results)
        EXPECT_EQ(r.size(), 4000);
}

// Converting to Latin-1 turns the euro sign into a question mark, so a comparison of narrowed
// texts would take "t€" and "t?" for equal. That row demands a comparison of the full UTF-16
// units.
TEST(SameText, EqualOnlyWhenEveryUnitIs)
{
    const struct
    {
        const char *name;
        QString a;
        QString b;
        bool expected;
    } rows[] = {
        { "equal", "c2VjcmV0", "c2VjcmV0", true },
        { "both empty", "", "", true },
        { "last unit differs", "c2VjcmV0", "c2VjcmV1", false },
        { "prefix", "c2Vj", "c2VjcmV0", false },
        { "empty against text", "", "a", false },
        { "letter case", "abc", "ABC", false },
        { "outside Latin-1, same narrowed form", QString::fromUtf8("t\u20ac"), "t?", false },
        { "outside Latin-1, equal", QString::fromUtf8("t\u20ac"), QString::fromUtf8("t\u20ac"), true },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(sameText(row.a, row.b), row.expected);
        // Swapping the arguments puts the shorter text on the other side, so the prefix and empty
        // rows cover both ways in which lengths can differ.
        EXPECT_EQ(sameText(row.b, row.a), row.expected);
    }
}

// The type held by the variant decides, not whether it could be converted: "123" is a text and so
// no number, while a boolean counts as one.
TEST(IsNumber, NumbersAndBooleansButNeverTexts)
{
    struct Row
    {
        const char *name;
        QVariant value;
        bool expected;
    };
    const Row rows[] = {
        { "digits as text", QStringLiteral("123"), false },
        { "int", 7, true },
        { "double", 2.5, true },
        { "qlonglong", qlonglong(1) << 40, true },
        { "bool", true, true },
        { "invalid", QVariant(), false },
        { "map", QVariantMap { { "a", 1 } }, false },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(isNumber(row.value), row.expected);
    }
}

TEST(EnumKey, NamesTheValueOrGivesEmptyText)
{
    EXPECT_EQ(enumKey(Qt::staticMetaObject, Qt::Checked, "CheckState"), QStringLiteral("Checked"));
    EXPECT_EQ(enumKey(Qt::staticMetaObject, Qt::Unchecked, "CheckState"), QStringLiteral("Unchecked"));
    // 77 is not a value of the enum. In the next call 0 would be a valid value, so the empty text
    // there comes from the unknown enum name.
    EXPECT_TRUE(enumKey(Qt::staticMetaObject, 77, "CheckState").isEmpty());
    EXPECT_TRUE(enumKey(Qt::staticMetaObject, 0, "NoSuchEnum").isEmpty());
}

TEST(ExtractYamlDocument, FirstDocumentOnly)
{
    struct Row
    {
        const char *name;
        QByteArray input;
        QByteArray expected;
    };
    // The result runs from the line that starts with --- up to and including the one that starts
    // with "...", with text before it dropped. A second --- does not end the document, so without
    // an end marker everything up to the end of input is returned. An end marker met before any
    // start gives nothing.
    const Row rows[] = {
        { "end marker first", "...\n---\na: 1\n", "" },
        { "text before start", "junk\nmore\n---\na: 1\n...\nb: 2\n", "---\na: 1\n...\n" },
        { "no end marker", "---\na: 1\n---\nb: 2\n", "---\na: 1\n---\nb: 2\n" },
        { "no start marker", "a: 1\nb: 2\n", "" },
        { "markers with text", "--- !tag\nx: 1\n... tail\nlater\n", "--- !tag\nx: 1\n... tail\n" },
        { "last line without end", "---\na: 1", "---\na: 1" },
        { "crlf kept", "---\r\na: 1\r\n...\r\n", "---\r\na: 1\r\n...\r\n" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QBuffer buffer;
        // QBuffer accepts new data only while it is closed, so the data is set before the open.
        buffer.setData(row.input);
        ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
        EXPECT_EQ(extractYamlDocument(&buffer), row.expected);
    }
}
