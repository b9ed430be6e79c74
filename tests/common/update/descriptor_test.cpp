/*
 * Checks how YAML update descriptors are loaded, verified, parsed and cached, using files written
 * to a temporary folder. A typical test builds a text with TestPackage, signs or alters it, and
 * compares what thrownBy() reports with the expected message. Constructing a descriptor reads the
 * file and, unless the check is skipped, verifies its signature; parse() then fills the fields, so
 * the two steps fail with different messages. Loads that might block or not end run under a
 * deadline. The cache outlives a single test, so its fixture removes the entry it used.
 */
#include "common/update/descriptorcache.h"
#include "common/update/engineid.h"
#include "common/update/metadescriptor.h"
#include "common/update/packagedescriptor.h"
#include "common/update/updatedownloader.h"
#include "fifo.h"
#include "heldfile.h"
#include "packagefixture.h"
#include "updatetestutil.h"
#include "waituntil.h"

#include <QDir>
#include <QFile>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace vek::update;
using vek::test::signDescriptor;
using vek::test::TestPackage;
using vek::test::testSignature;
using vek::test::thrownBy;

// thrownBy() gives this text when the callable returns normally, so success and failure can both
// be compared as strings.
const std::string NoError = "(none)";

// The message quotes the file's content from its first byte, including text outside the signed
// document, so callers pass the complete file and not just the signed part.
std::string invalidSignature(const QByteArray &file)
{
    return "Descriptor signature invalid: " + vek::test::quotedDescriptor(file).toStdString();
}

// Tests take their folder from tmp and their log records from log, both inherited from UpdateTest.
class DescriptorTest : public vek::test::UpdateTest
{
protected:
    // Writing an existing name replaces its content. Tests that loop over rows under one name, or
    // that change a file after it was read, depend on this.
    QString write(const QString &name, const QByteArray &content) { return tmp.writeFile(name, content); }
    // What reading the file without the signature check throws, within a deadline.
    static std::string readWithDeadline(const char *what, const QString &path)
    {
        // Filled by the callable through a reference, so it has to be declared before the deadline
        // run and is read only after that returns.
        std::string thrown;
        // The braces create a temporary that is gone at the end of the statement, so what is
        // caught here comes from constructing the parser; parse() is not involved.
        const auto read = [&] { DescriptorParser { path, true }; };
        // The limit is 30000 ms. A folder, a FIFO or an endless file could otherwise keep the
        // whole test run waiting.
        vek::test::runWithDeadline(
            what, [&] { thrown = thrownBy(read); }, 30000);
        return thrown;
    }
};

// Part of the signed text, the signature document or the text around them changes; the loader verifies
// exactly the first document.
TEST_F(DescriptorTest, SignatureCoversExactlyTheFirstDocument)
{
    // The text runs from its "---" line through its "..." line, and the signature is made over
    // both marker lines as well.
    const QByteArray doc = TestPackage().document();
    const QByteArray hex = testSignature(doc).toHex();
    const QByteArray signature = "---\nsignature: " + hex + '\n';
    // Puts a blank after each pair of digits: "a3f0" becomes "a3 f0 ", with one at the end too.
    // The row that uses it expects the same signature bytes after decoding.
    QByteArray spaced;
    for (qsizetype i = 0; i < hex.size(); i += 2)
        spaced += hex.mid(i, 2) + ' ';
    // Same YAML content with other line ends. The signature was made over the LF bytes, so this
    // shows that the raw bytes are verified and not a normalised text.
    QByteArray crlf = doc;
    crlf.replace("\n", "\r\n");
    // A document whose only content is a signature key; it stands in the place of the signed text
    // in the last row, with a matching signature behind it.
    const QByteArray signatureOnly = "---\nsignature: 00\n...\n";
    // Each marker line is 4 bytes with its newline, so the body starts at offset 4 and is 8 bytes
    // shorter than the document.
    const QByteArray bodyOnly = doc.mid(4, doc.size() - 8); // without the "---" and "..." lines

    // skip goes to the parser as its second argument and turns the signature check off; valid
    // tells whether the load must pass without an exception.
    struct Row
    {
        const char *name;
        QByteArray file;
        bool skip;
        bool valid;
    };
    // Rows that leave doc intact and only add text around it, or respell the hex digits, stay
    // valid. A changed value, an added comment or a second blank after "db_api:" breaks the
    // signature, although the last two leave the YAML values equal. replace() edits in place, so
    // those rows work on a copy of doc.
    const Row rows[] = {
        { "signed", doc + signature, false, true },
        { "upper-case hexadecimal", doc + "---\nsignature: " + hex.toUpper() + '\n', false, true },
        { "blanks between the hex digits", doc + "---\nsignature: " + spaced + '\n', false, true },
        { "unsigned text before the first ---", "# header\nnot: [yaml\n" + doc + signature, false, true },
        { "a map before the first ---", "archive:\n  name: other.zip\n" + doc + signature, false, true },
        { "documents after the signature", doc + signature + "---\nmore: 1\n", false, true },
        { "no signature document", doc, false, false },
        { "no signature document, check skipped", doc, true, true },
        { "value changed", QByteArray(doc).replace("1.0.0", "1.0.1") + signature, false, false },
        { "comment added", QByteArray(doc).replace("---\n", "---\n# note\n") + signature, false, false },
        { "blank added", QByteArray(doc).replace("db_api: 1", "db_api:  1") + signature, false, false },
        { "LF converted to CR LF", crlf + signature, false, false },
        { "signature of other text", doc + "---\nsignature: " + testSignature("other").toHex() + '\n', false, false },
        { "empty signature", doc + "---\nsignature:\n", false, false },
        { "first document without ---", bodyOnly + signature, false, false },
        { "empty signed text: end marker before the first ---", "...\n" + doc + signature, false, false },
        { "signed text is a signature document",
            signatureOnly + "---\nsignature: " + testSignature(signatureOnly).toHex() + '\n', false, false },
    };
    // One file name serves all rows, so each row overwrites the previous one; the trace names the
    // row that failed.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QString path = write(QStringLiteral("signature.yml"), row.file);
        // A refused row must produce the exact signature message with its own file quoted. An
        // exception of another kind, such as a YAML error, fails the row too.
        EXPECT_EQ(thrownBy([&] {
            DescriptorParser { path, row.skip };
        }),
            row.valid ? NoError : invalidSignature(row.file));
    }
}

// Only the signed document is read: a map before it is neither verified nor taken for the descriptor.
TEST_F(DescriptorTest, FieldsComeFromTheSignedDocument)
{
    // The signed document says "package.zip" and size 0, the map put before it "other.zip" and
    // size 7, so each expectation tells which of the two was read.
    const QByteArray doc = TestPackage().document();
    const QString path = write("prefixed.yml", "archive:\n  name: other.zip\n  size: 7\n" + signDescriptor(doc));
    PackageDescriptor descriptor(path, false);
    // The constructor has verified the signature by now; the getters below are read only after
    // parse() has filled the fields.
    descriptor.parse();
    EXPECT_EQ(descriptor.archiveName(), QStringLiteral("package.zip"));
    EXPECT_EQ(descriptor.archiveSize(), 0);
}

// A descriptor read without the check can still be checked: the signed document is found in its bytes.
TEST_F(DescriptorTest, UncheckedDescriptorVerifiesLater)
{
    const QByteArray doc = TestPackage().document();
    const QString path = write("later.yml", "archive:\n  name: other.zip\n" + signDescriptor(doc));
    // Read with the check off, so construction passes whatever the signature is; the verification
    // is a separate call below.
    DescriptorParser descriptor(path, true);
    const QByteArray certificate = DescriptorParser::loadCertificate();
    EXPECT_EQ(thrownBy([&] { descriptor.verifySignature(testSignature(doc), certificate); }), NoError);
    // One extra byte in the signed text gives a signature that does not fit. This runs after the
    // successful call, so an earlier success does not carry over to a later check.
    EXPECT_EQ(thrownBy([&] { descriptor.verifySignature(testSignature(doc + "x"), certificate); }),
        invalidSignature(descriptor.content()));

    PackageDescriptor empty; // as a meta-type value starts: nothing read, nothing signed
    // With no content there is no signed document to find. The call has to report an invalid
    // signature with an empty quote instead of passing.
    EXPECT_EQ(thrownBy([&] { empty.verifySignature(testSignature(doc), certificate); }), invalidSignature({}));
}

// The fields read without the check came from the unsigned text before the signed document; once that
// document verifies, they are its own, as a checked read gives them.
TEST_F(DescriptorTest, LaterCheckReadsTheFieldsOfTheSignedDocument)
{
    const QByteArray doc = TestPackage().document();
    // Differs from the signed document in each field compared below, including a file entry, so
    // that leftovers of the first reading would show.
    TestPackage other;
    other.set("package_version", "0.9").set("archive.name", "other.zip").set("ignore-eicar-test", "yes");
    other.addFile("bin/engine.so", "x");
    const QByteArray unsignedDoc = other.document();
    // Without its "---" and "..." lines: document 1 of an unchecked read, outside the signed text.
    const QByteArray file = unsignedDoc.mid(4, unsignedDoc.size() - 8) + signDescriptor(doc);
    // Without a "---" line, the unsigned map is what an unchecked read takes as the first
    // document, while the signed text still starts at the first "---" in the file.
    PackageDescriptor descriptor(write("prefixed.yml", file), true);
    descriptor.parse();
    // An assertion, since the rest proves nothing unless the unsigned fields were really read
    // first.
    ASSERT_EQ(descriptor.packageVersion(), QStringLiteral("0.9"));
    const QByteArray certificate = DescriptorParser::loadCertificate();

    // The signature is genuine, but for the other text. It must not verify, because the check
    // takes the document between "---" and "..." and not the one the fields were read from.
    EXPECT_EQ(
        thrownBy([&] { descriptor.verifySignature(testSignature(unsignedDoc), certificate); }), invalidSignature(file));
    // The failed check leaves both the flag and the fields as they were, so the object still
    // counts as unchecked.
    EXPECT_TRUE(descriptor.skipSignature()) << "a failed check changes nothing";
    EXPECT_EQ(descriptor.archiveName(), QStringLiteral("other.zip"));

    // Success switches the object over: the flag clears and the fields are read again from the
    // signed document.
    EXPECT_EQ(thrownBy([&] { descriptor.verifySignature(testSignature(doc), certificate); }), NoError);
    EXPECT_FALSE(descriptor.skipSignature());
    EXPECT_EQ(descriptor.packageVersion(), QStringLiteral("1.0.0"));
    EXPECT_EQ(descriptor.archiveName(), QStringLiteral("package.zip"));
    // The signed document does not set this key, so the "yes" of the first reading has to fall
    // back to the default.
    EXPECT_FALSE(descriptor.ignoreEicarTest());
    // The file list is replaced and not appended to: "bin/engine.so" of the first reading must be
    // gone.
    EXPECT_TRUE(descriptor.files().isEmpty());
    // The hash is taken over the whole file, with the unsigned text in front and the signature
    // document behind, not over the signed part alone.
    EXPECT_EQ(descriptor.descriptorHash(), vek::test::sha256Hex(file));
}

// A second document without a "signature" key fails at the conversion and reads as an invalid
// descriptor. A key that is present but empty is reported as an invalid signature instead, as a
// row of the first test shows.
TEST_F(DescriptorTest, SignatureDocumentWithoutItsKeyIsInvalid)
{
    const QByteArray file = TestPackage().document() + "---\nother: 1\n";
    const std::string error = thrownBy([&] { DescriptorParser { write("nokey.yml", file), false }; });
    // rfind() with position 0 can match only at the very start, so this tests for a prefix. The
    // reason that follows is the YAML library's wording and is matched by a fragment below.
    EXPECT_EQ(
        error.rfind("Descriptor is invalid. data=" + vek::test::quotedDescriptor(file).toStdString() + ", reason='", 0),
        0u)
        << error;
    EXPECT_NE(error.find("bad conversion"), std::string::npos) << error;
}

// Three files that yield no content fail at different points: a missing one and a folder at
// opening, an empty one after it. The log is examined once at the end, for all three reads
// together.
TEST_F(DescriptorTest, FileThatCannotBeReadIsLoggedAndThrown)
{
    const QString missing = tmp.filePath("missing.yml");
    EXPECT_EQ(thrownBy([&] {
        DescriptorParser { missing, true };
    }),
        "Parsing descriptor error: " + missing.toStdString() + " (No such file or directory)");
    // An empty file can be opened, so it gets a message of its own and not the one for a file that
    // could not be opened.
    const QString empty = write("empty.yml", QByteArray());
    EXPECT_EQ(thrownBy([&] {
        DescriptorParser { empty, true };
    }),
        "Descriptor content is invalid" + empty.toStdString());
    // Run under the deadline because the system lets a folder be opened like a file; the refusal
    // has to come from the check of what was opened.
    const QString folder = tmp.mkdir("folder.yml");
    EXPECT_EQ(readWithDeadline("reading a folder", folder),
        "Parsing descriptor error: " + folder.toStdString() + " (file to open is a directory)");

    // Records are looked up only after settle() has succeeded, so that a missing one means it was
    // not logged and not that it is still on its way.
    ASSERT_TRUE(log->settle());
    // Record 5120 belongs to the missing file, as its path parameter shows, and is written at
    // Debug.
    const Log::log_info_ptr debug = log->find(5120);
    ASSERT_TRUE(debug);
    EXPECT_EQ(debug->level, Log::Debug);
    EXPECT_EQ(debug->message, QStringLiteral("Error opening descriptor file"));
    EXPECT_EQ(debug->category, QStringLiteral("common.update"));
    EXPECT_EQ(
        debug->params, (Log::LogParams { { "path", missing }, { "file.errorString()", "No such file or directory" } }));
    // The log was not cleared between the reads, so a count of one means that the folder alone
    // produced record 851; the missing and the empty file did not.
    ASSERT_EQ(log->recordsWithId(851).size(), 1);
    EXPECT_EQ(log->find(851)->level, Log::Info);
    EXPECT_EQ(log->find(851)->params.value(0), (QPair<QString, QString> { "path", folder }));
}

// A reader of a folder that others write refuses a link at the descriptor's name, wherever it leads; others
// follow it.
TEST_F(DescriptorTest, LinkAtTheNameIsRefusedWhenAsked)
{
    // The target loads without error, as the last expectation shows, so the refusal below is due
    // to the link alone.
    const QString target = write("target.yml", "engine:\n");
    const QString link = tmp.filePath("link.yml");
    ASSERT_TRUE(QFile::link(target, link));
    // Links::Refuse is passed for this one read. The same path without the argument loads below,
    // which shows that following links is the default.
    EXPECT_EQ(thrownBy([&] {
        DescriptorParser { link, true, vek::Links::Refuse };
    }),
        "Parsing descriptor error: " + link.toStdString() + " (file to open is a symbolic link)");
    EXPECT_EQ(thrownBy([&] {
        DescriptorParser { link, true };
    }),
        NoError);
}

// Only a regular file is read: a FIFO is refused as a folder is, at once, without waiting for a writer or for
// what a writer sends, also when a link leads to it.
TEST_F(DescriptorTest, WhatIsNoRegularFileIsRefusedWithoutWaiting)
{
    // The two FIFOs cover two places to hang: opening one that has no writer, and reading from one
    // whose writer stays silent.
    const vek::test::Fifo fifo(tmp.filePath("fifo.yml"));
    const vek::test::Fifo silentFifo(tmp.filePath("silent.yml"), vek::test::Fifo::SilentWriter);
    // The default follows links, so the type check has to look at what the link leads to and not
    // at the link itself.
    const QString link = tmp.filePath("link.yml");
    ASSERT_TRUE(QFile::link(fifo.path(), link));
    const struct
    {
        const char *name;
        QString path;
    } rows[] = {
        { "FIFO without a writer", fifo.path() },
        { "FIFO whose writer sends nothing", silentFifo.path() },
        { "link to a FIFO", link },
    };
    // The same text is expected twice, in the exception and in the log record, so both are built
    // from this one string.
    const QString error = QStringLiteral("file to open is not a regular file");
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row expects exactly one record 851; without clearing, the second row would find
        // two.
        log->clear();
        // The path in the message is the one asked for, also for the link, not the path of the
        // FIFO behind it.
        EXPECT_EQ(readWithDeadline(row.name, row.path),
            QStringLiteral("Parsing descriptor error: %1 (%2)").arg(row.path, error).toStdString());
        ASSERT_TRUE(log->settle());
        ASSERT_EQ(log->recordsWithId(851).size(), 1);
        EXPECT_EQ(log->find(851)->level, Log::Info);
        EXPECT_EQ(log->find(851)->params, (Log::LogParams { { "path", row.path }, { "file.errorString()", error } }));
    }
}

// A pickup or export folder is not the update server: its descriptors get the downloader's bound, and a
// refused one is quoted by its start only, not as a message and log record of its whole size.
TEST_F(DescriptorTest, SizeIsBoundedAndARefusedFileIsQuotedByItsStart)
{
    // Taken from the downloader, so the test follows the bound if it is changed there.
    const qint64 max = UpdateDownloader::MaxDescriptorBytes;
    const QString tooLarge = tmp.filePath("large.yml");
    {
        // The scope closes the file before the parser opens it.
        QFile file(tooLarge);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // One byte past the bound is the smallest size that must be refused.
        ASSERT_TRUE(file.resize(max + 1)); // sparse: nothing of it is written
    }
    // The message gives the bound and the path but none of the content.
    const std::string refused = "Descriptor is larger than " + std::to_string(max) + " bytes: ";
    EXPECT_EQ(thrownBy([&] { DescriptorParser { tooLarge, true }; }), refused + tooLarge.toStdString());

    // An unclosed "[" makes the text invalid and a long comment fills it up. The start is 7 bytes,
    // so max - 8 fillers and a newline bring it to exactly max.
    QByteArray notYaml = "a: [\n# ";
    notYaml += QByteArray(max - notYaml.size() - 1, 'x') + '\n';
    ASSERT_EQ(notYaml.size(), max);
    // A file of exactly max bytes passes the size check and fails only as YAML, which shows that
    // the bound itself is still allowed.
    const std::string atTheBound = thrownBy([&] { DescriptorParser { write("bound.yml", notYaml), true }; });
    EXPECT_EQ(
        atTheBound.rfind(
            "Descriptor is invalid. data=" + vek::test::quotedDescriptor(notYaml).toStdString() + ", reason='", 0),
        0u)
        << atTheBound.substr(0, 400);
    // The prefix check cannot show how long the rest is, as the reason might carry text too; this
    // limits the complete message.
    EXPECT_LT(atTheBound.size(), 1000u);

    // Valid YAML with a signature that does not fit, made long by a comment of 100000 characters,
    // so the other kind of message is tested for its length as well.
    const QByteArray unsignedFile = TestPackage().document() + "---\nsignature: 00\n# " + QByteArray(100000, 'x');
    const QString unsignedPath = write("unsigned.yml", unsignedFile);
    EXPECT_EQ(thrownBy([&] { DescriptorParser { unsignedPath, false }; }), invalidSignature(unsignedFile));
    // The expected text equals the real message by the line above, so measuring it measures the
    // message.
    EXPECT_LT(invalidSignature(unsignedFile).size(), 1000u);

    // A file that shows no size and yields without end, as some of the kernel's do: it is read up to the
    // bound only. This one hands out whole 8-byte entries, so the read past the bound yields nothing, and
    // what was read is refused as no descriptor.
    const QString endless = QStringLiteral("/proc/self/pagemap");
    // The size is no help for this file, so the reading itself has to stop at the bound; if it did
    // not, the deadline would end the test.
    const std::string fromEndless = readWithDeadline("reading a file without end", endless);
    EXPECT_EQ(fromEndless.rfind("Descriptor is invalid. data=", 0), 0u) << fromEndless.substr(0, 100);
    // The quote ends with the number of bytes read, so this shows that reading stopped exactly at
    // the bound and not before it.
    EXPECT_NE(fromEndless.find("... (" + std::to_string(max) + " bytes)"), std::string::npos);

    // A file that grows past the bound after its size was taken, while its first read waits, is refused too.
    // Last, as it is skipped where the kernel does not let a test hold a read.
    const QString growing = write("growing.yml", "a: 1\n");
    // Declared outside the scope because the reader thread fills it and it is compared only after
    // that thread has finished.
    std::string fromGrowing;
    {
        // Holds the first read of this file, which leaves time to change the file between the
        // parser's look at its size and its reading.
        vek::test::HeldFile held(growing, vek::test::HeldFile::Reads);
        if (!held.holds())
            GTEST_SKIP() << held.skipReason();
        const auto read = [&] { DescriptorParser { growing, true }; };
        // Runs the parser on a second thread, because this one has to append to the file while the
        // read is held.
        vek::test::DeadlineThread reader("reading a file past the bound", [&] { fromGrowing = thrownBy(read); });
        // No early return: the reader uses what this scope holds until it has finished.
        EXPECT_TRUE(held.waitForArrival());
        // The file had 5 bytes when its size was taken and has max + 5 once this is written. It is
        // closed before the release, so the held read finds the full content.
        QFile file(growing);
        EXPECT_TRUE(file.open(QIODevice::Append));
        EXPECT_EQ(file.write(QByteArray(max, 'x')), max);
        file.close();
        // The order matters: finish() waits for a reader that cannot go on until its read is
        // released.
        held.release();
        reader.finish(30000);
    }
    // The same message as for a file that was too large from the start, so callers need not tell
    // the two cases apart.
    EXPECT_EQ(fromGrowing, refused + growing.toStdString());
}

// This yaml-cpp would hand out empty documents at a stray "," without end, growing without bound.
TEST_F(DescriptorTest, TokenThatStartsNoDocumentEndsTheLoad)
{
    // The rows put the comma in each place where a document is loaded: an unchecked file, the
    // signed text and the signature document.
    const struct
    {
        const char *name;
        QByteArray file;
        bool skip;
    } rows[] = {
        { "comma alone, unchecked", ",\n", true },
        { "comma after a sequence, unchecked", "- a\n,\n", true },
        { "comma in the signed text", "---\n,\n...\n---\nsignature: 00\n", false },
        { "comma in the signature document", TestPackage().document() + "---\n,\n", false },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QString path = write("stuck.yml", row.file);
        std::string error;
        // A load that does not end is reported after 30000 ms under this label; the trace tells
        // which row it was.
        vek::test::runWithDeadline(
            "loading a descriptor with a stray comma",
            [&] { error = thrownBy([&] {
                      DescriptorParser { path, row.skip };
                  }); }, 30000);
        // The quote is of the whole file in each row, also where the comma stands in the signature
        // document only.
        EXPECT_EQ(
            error.rfind(
                "Descriptor is invalid. data=" + vek::test::quotedDescriptor(row.file).toStdString() + ", reason='", 0),
            0u)
            << error;
    }
}

// Each character that can stand for a token no document begins with, where it gets the parser stuck, where
// it is out of place and where it is part of a scalar or a comment: the load always ends, and a text that
// holds one of them only in a scalar or a comment still loads.
TEST_F(DescriptorTest, EveryTokenThatStartsNoDocumentEndsTheLoad)
{
    // name is a std::string because the loop below puts names together at run time; a pointer into
    // such a temporary would dangle.
    struct Row
    {
        std::string name;
        QByteArray text;
        bool refused;
    };
    // These 11 rows must be refused. In each, the token stands at block level where no document
    // can begin, some after a tag, an anchor or a document end, which bring the parser there in
    // another state.
    std::vector<Row> rows = {
        { "comma alone", ",\n", true },
        { "comma after a sequence", "- a\n,\n", true },
        { "comma after a tagged scalar", "!t a\n,\n", true },
        { "comma after an anchored scalar", "&x a\n,\n", true },
        { "comma after a document end", "a\n...\n,\n", true },
        { "explicit key after a tagged scalar", "!t a\n?\n", true },
        { "explicit key after an anchored scalar", "&x a\n?\n", true },
        { "flow sequence start at block level", "a: b\n[\n", true },
        { "flow sequence end after a sequence", "- a\n]\n", true },
        { "flow mapping start after a tagged scalar", "!t a\n{\n", true },
        { "flow mapping end after a document end", "a\n...\n}\n", true },
    };
    // Six characters in three harmless places add 18 rows, 29 in all. They guard against a loader
    // that refuses a text merely because it contains one of the characters.
    for (const char c : { ',', '?', '[', ']', '{', '}' }) {
        const QByteArray token(1, c);
        // For "," this is "a: b,c": outside flow collections YAML lets these characters stand
        // within a plain scalar.
        rows.push_back({ std::string("inside a plain scalar: ") + c, "a: b" + token + "c\n", false });
        rows.push_back({ std::string("in a quoted scalar: ") + c, "a: 'b" + token + "'\n", false });
        rows.push_back({ std::string("in a comment: ") + c, "a: b # " + token + "\n", false });
    }
    const std::string invalid = "Descriptor is invalid. data=";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The row's text becomes the signed document. The signature "00" fits none of them, so a
        // row that gets past the YAML reader ends at the signature check.
        const QByteArray inSignedText = "---\n" + row.text + "...\n---\nsignature: 00\n";
        // Here the signed text is in order and the row's text takes the place of the signature
        // document.
        const QByteArray inSignatureDocument = TestPackage().document() + "---\n" + row.text;
        std::string unchecked;
        std::string signedText;
        std::string signatureDocument;
        // One deadline covers the three loads of a row; the results are kept outside and compared
        // after it has returned.
        vek::test::runWithDeadline(
            "loading a descriptor with a token that starts no document",
            [&] {
                const QString path = write("token.yml", row.text);
                unchecked = thrownBy([&] { DescriptorParser { path, true }; });
                const QString signedPath = write("signed.yml", inSignedText);
                signedText = thrownBy([&] { DescriptorParser { signedPath, false }; });
                const QString signaturePath = write("signature.yml", inSignatureDocument);
                signatureDocument = thrownBy([&] { DescriptorParser { signaturePath, false }; });
            },
            30000);
        // Refused rows must fail as invalid YAML in all three places, before the signature is
        // judged; the signature message would start differently.
        if (row.refused) {
            EXPECT_EQ(
                unchecked.rfind(invalid + vek::test::quotedDescriptor(row.text).toStdString() + ", reason='", 0), 0u)
                << unchecked;
            EXPECT_EQ(signedText.rfind(invalid, 0), 0u) << signedText;
            EXPECT_EQ(signatureDocument.rfind(invalid, 0), 0u) << signatureDocument;
        } else {
            // A harmless text loads when unchecked. As signed text it gets as far as the signature
            // and fails there. Nothing is expected of the third result, since these texts hold no
            // "signature" key.
            EXPECT_EQ(unchecked, NoError);
            EXPECT_EQ(signedText, invalidSignature(inSignedText));
        }
    }
}

// A text with comments alone contains no document, while "a: [" breaks off inside a sequence. Both
// are refused while loading, before parse() is reached.
TEST_F(DescriptorTest, LoaderFailures)
{
    const struct
    {
        const char *name;
        QByteArray file;
        std::string error; // what the message starts with
        std::string reason; // what it holds besides
    } rows[] = {
        { "only comments", "# one\n# two\n", "Descriptor is invalid. data=# one\n# two\n", "" },
        { "not YAML", "a: [\n", "Descriptor is invalid. data=a: [\n, reason='", "end of sequence flow not found" },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string error = thrownBy([&] { DescriptorParser { write("loader.yml", row.file), true }; });
        EXPECT_EQ(error.rfind(row.error, 0), 0u) << error;
        // An empty reason is found in any string, so for the first row this check adds nothing to
        // the one before it.
        EXPECT_NE(error.find(row.reason), std::string::npos) << error;
    }
}

// Descriptor texts and what parse() makes of them (read with the signature check off).
TEST_F(DescriptorTest, FieldsAndTheirRules)
{
    using Change = std::function<void(TestPackage &)>;
    using Check = std::function<void(const PackageDescriptor &)>;
    // 64 characters, the length of a SHA-256 digest in hexadecimal; the rows for update method
    // "file" depend on that length.
    const QString sha = QString(64, 'a');
    // Returns a change that adds one file entry. It captures by value because it runs later, in
    // the loop, when the temporaries passed as arguments no longer exist.
    const auto withFile = [](const QString &hash, const QString &url, const QString &flags) {
        return [=](TestPackage &p) { p.files.append(TestPackage::File { "bin/engine.so", "x", hash, 1, url, flags }); };
    };
    // Each row changes one default package, so the error or value it expects comes from that
    // change. A key without a value is a YAML null and reads as the text "null", whereas a missing
    // required key is a bad conversion.
    const struct
    {
        const char *name;
        Change change;
        std::string error; // contained in the message; empty: valid
        Check check;
    } rows[] = {
        { "defaults", [](TestPackage &) {}, "",
            [](const PackageDescriptor &d) {
                EXPECT_EQ(d.archiveName(), QStringLiteral("package.zip"));
                // The default package has an empty archive, which fits the size of 0 below.
                EXPECT_EQ(d.archiveHash(), vek::test::sha256Hex(QByteArray()));
                EXPECT_EQ(d.archiveSize(), 0);
                EXPECT_EQ(d.archiveUrl(), QStringLiteral("https://updates.invalid/package.zip"));
                EXPECT_EQ(d.contentType(), ContentType::Engine);
                EXPECT_EQ(d.updateMethod(), UpdateMethod::Archive);
                EXPECT_EQ(d.dbApi(), 1);
                EXPECT_EQ(d.packageVersion(), QStringLiteral("1.0.0"));
                EXPECT_EQ(d.engineName(), QStringLiteral("Test Engine"));
                EXPECT_EQ(d.engineId(), QStringLiteral("eng_1_linux"));
                EXPECT_EQ(d.engineType(), QStringLiteral("av"));
                // The version and the platform are taken from the engine id: "eng_1_linux" gives 1
                // and Linux.
                EXPECT_EQ(d.engineApiVersion(), 1u);
                EXPECT_EQ(d.platform(), Platform::Linux);
                EXPECT_EQ(d.databaseDirectory(), QStringLiteral("database"));
                EXPECT_FALSE(d.ignoreEicarTest());
                EXPECT_FALSE(d.svpubOnly());
                EXPECT_TRUE(d.files().isEmpty());
                // The descriptor was read without the check, so there are no verified bytes to
                // hash.
                EXPECT_TRUE(d.descriptorHash().isEmpty());
            } },
        { "hash key without value", [](TestPackage &p) { p.set("archive.hash", ""); }, "",
            [](const PackageDescriptor &d) { EXPECT_EQ(d.archiveHash(), QStringLiteral("null")); } },
        { "archive without hash", [](TestPackage &p) { p.remove("archive.hash"); }, "bad conversion", nullptr },
        { "hash as a map", [](TestPackage &p) { p.set("archive.hash", "{a: 1}"); }, "bad conversion", nullptr },
        { "size not an integer", [](TestPackage &p) { p.set("archive.size", "12kb"); }, "bad conversion", nullptr },
        { "db_api not an integer", [](TestPackage &p) { p.set("db_api", "1.5"); }, "bad conversion", nullptr },
        { "content_type Engine", [](TestPackage &p) { p.set("content_type", "Engine"); },
            "PackageDescriptor: Invalid content_type 'Engine'", nullptr },
        { "content_type database", [](TestPackage &p) { p.set("content_type", "database"); }, "",
            [](const PackageDescriptor &d) { EXPECT_EQ(d.contentType(), ContentType::Database); } },
        { "update_method File", [](TestPackage &p) { p.set("update_method", "File"); },
            "PackageDescriptor: Invalid update_method 'File'", nullptr },
        { "ignore-eicar-test yes", [](TestPackage &p) { p.set("ignore-eicar-test", "yes"); }, "",
            [](const PackageDescriptor &d) { EXPECT_TRUE(d.ignoreEicarTest()); } },
        { "ignore-eicar-test Yes", [](TestPackage &p) { p.set("ignore-eicar-test", "Yes"); }, "",
            [](const PackageDescriptor &d) { EXPECT_FALSE(d.ignoreEicarTest()); } },
        { "ignore-eicar-test true", [](TestPackage &p) { p.set("ignore-eicar-test", "true"); }, "",
            [](const PackageDescriptor &d) { EXPECT_FALSE(d.ignoreEicarTest()); } },
        { "svpub-only-engine yes", [](TestPackage &p) { p.set("svpub-only-engine", "yes"); }, "",
            [](const PackageDescriptor &d) { EXPECT_TRUE(d.svpubOnly()); } },
        { "database_dir", [](TestPackage &p) { p.set("database_dir", "defs"); }, "",
            [](const PackageDescriptor &d) { EXPECT_EQ(d.databaseDirectory(), QStringLiteral("defs")); } },
        { "engine id with an empty part", [](TestPackage &p) { p.set("engine.id", "av__2_windows"); }, "",
            [](const PackageDescriptor &d) {
                // Splitting "av__2_windows" at the underscores gives an empty second part. It must
                // not count, or the id would have four parts and be refused like "av_2_windows_x"
                // below.
                EXPECT_EQ(d.engineApiVersion(), 2u);
                EXPECT_EQ(d.platform(), Platform::Windows);
            } },
        { "engine id of four parts", [](TestPackage &p) { p.set("engine.id", "av_2_windows_x"); },
            "PackageDescriptor: Invalid engine_id 'av_2_windows_x'", nullptr },
        { "engine API version not a number", [](TestPackage &p) { p.set("engine.id", "av_x_windows"); },
            "PackageDescriptor: Engine interface API version is not a number 'x'", nullptr },
        { "unknown platform", [](TestPackage &p) { p.set("engine.id", "av_2_solaris"); },
            "PackageDescriptor: Invalid engine platform 'solaris'", nullptr },
        { "platform in capitals", [](TestPackage &p) { p.set("engine.id", "av_2_Wine"); },
            "PackageDescriptor: Invalid engine platform 'Wine'", nullptr },
        { "file without url, method archive", withFile(sha, "", ""), "",
            [&](const PackageDescriptor &d) {
                // An assertion, because first() on an empty list is not allowed.
                ASSERT_EQ(d.files().size(), 1);
                const FileInfo &f = d.files().first();
                EXPECT_EQ(f.name, QStringLiteral("bin/engine.so"));
                EXPECT_EQ(f.hash, sha);
                EXPECT_EQ(f.size, 1);
                EXPECT_TRUE(f.url.isEmpty());
                EXPECT_TRUE(f.flags.isEmpty());
            } },
        { "file with flags", withFile(sha, "", "x"), "",
            [](const PackageDescriptor &d) { EXPECT_EQ(d.files().value(0).flags, QStringLiteral("x")); } },
        { "file without url, method file",
            [&](TestPackage &p) {
                // With this method each file is fetched by itself, so its url becomes required;
                // the same entry is valid under the default method "archive".
                p.set("update_method", "file");
                // The first call builds the change and the second applies it to this package at
                // once.
                withFile(sha, "", "")(p);
            },
            "bad conversion", nullptr },
        { "file with url, method file",
            [&](TestPackage &p) {
                // The same setup as in the row before but with a url, which shows that the missing
                // url was the cause of that error.
                p.set("update_method", "file");
                withFile(sha, "https://updates.invalid/f", "")(p);
            },
            "",
            [](const PackageDescriptor &d) {
                EXPECT_EQ(d.updateMethod(), UpdateMethod::File);
                EXPECT_EQ(d.files().value(0).url, QStringLiteral("https://updates.invalid/f"));
            } },
        { "files as a map", [](TestPackage &p) { p.set("files", "{hash: a, name: b, size: 1}"); }, "bad conversion",
            nullptr },
        { "files as a scalar", [](TestPackage &p) { p.set("files", "none"); }, "",
            [](const PackageDescriptor &d) { EXPECT_TRUE(d.files().isEmpty()); } },
        // Values that become paths.
        { "archive name with a folder", [](TestPackage &p) { p.set("archive.name", "sub/package.zip"); },
            "PackageDescriptor: Invalid archive.name 'sub/package.zip'", nullptr },
        { "archive name ..", [](TestPackage &p) { p.set("archive.name", ".."); },
            "PackageDescriptor: Invalid archive.name '..'", nullptr },
        { "archive name with a backslash", [](TestPackage &p) { p.set("archive.name", "'..\\x.zip'"); },
            "PackageDescriptor: Invalid archive.name '..\\x.zip'", nullptr },
        { "archive name without value", [](TestPackage &p) { p.set("archive.name", ""); }, "",
            [](const PackageDescriptor &d) { EXPECT_EQ(d.archiveName(), QStringLiteral("null")); } },
        { "file hash that is a path, method file",
            [&](TestPackage &p) {
                // With method "file" the hash becomes a path, so a value that climbs out of the
                // folder must be refused. Under method "archive" the hash is not checked, as the
                // last row shows with "../x".
                p.set("update_method", "file");
                withFile("../../etc/passwd", "u", "")(p);
            },
            "PackageDescriptor: Invalid files.hash '../../etc/passwd'", nullptr },
        { "file hash of 63 digits, method file",
            [&](TestPackage &p) {
                // One digit short of 64: the length is checked exactly.
                p.set("update_method", "file");
                withFile(QString(63, 'a'), "u", "")(p);
            },
            "PackageDescriptor: Invalid files.hash '" + std::string(63, 'a') + "'", nullptr },
        { "file hash in capitals, method file",
            [&](TestPackage &p) {
                // Capital digits are accepted, and the value is kept as written instead of being
                // converted to lower case.
                p.set("update_method", "file");
                withFile(QString(64, 'A'), "u", "")(p);
            },
            "", [](const PackageDescriptor &d) { EXPECT_EQ(d.files().value(0).hash, QString(64, 'A')); } },
        { "file hash link, method file",
            [&](TestPackage &p) {
                // The word "link" is the one value accepted here that is no digest.
                p.set("update_method", "file");
                withFile("link", "u", "")(p);
            },
            "", [](const PackageDescriptor &d) { EXPECT_EQ(d.files().value(0).hash, QStringLiteral("link")); } },
        { "any file hash, method archive", withFile("../x", "", ""), "",
            [](const PackageDescriptor &d) { EXPECT_EQ(d.files().value(0).hash, QStringLiteral("../x")); } },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        TestPackage package;
        row.change(package);
        // Written unsigned and then read with the check off, so the signature plays no part and
        // what fails is parse().
        const QString path
            = package.writeDescriptor(tmp.filePath("fields"), QByteArray(), TestPackage::Signing::Unsigned);
        PackageDescriptor descriptor(path, true);
        const std::string error = thrownBy([&] { descriptor.parse(); });
        // An empty error marks a valid row. Its check may be left out, while rows that expect an
        // error pass nullptr because their fields are not looked at.
        if (row.error.empty()) {
            EXPECT_EQ(error, NoError);
            if (row.check)
                row.check(descriptor);
        } else {
            // The expected text may stand anywhere in the message, since conversion errors come
            // wrapped in a longer one.
            EXPECT_NE(error.find(row.error), std::string::npos) << error;
        }
    }
}

// Pins the wrapping that the table above leaves open: failures in parse() start with
// "PackageDescriptor is invalid", those of the loader with "Descriptor is invalid. data=".
TEST_F(DescriptorTest, MissingKeyReadsAsInvalidDescriptor)
{
    const QString path = write("nohash.yml", TestPackage().remove("archive.hash").document());
    // Loading succeeds although the key is missing; which keys are required is decided in parse().
    PackageDescriptor descriptor(path, true);
    const std::string error = thrownBy([&] { descriptor.parse(); });
    EXPECT_EQ(error.rfind("PackageDescriptor is invalid. reason='", 0), 0u) << error;
}

// "--- text" is a valid document, so it loads, but looking up a key in a scalar throws. The reason
// is passed on in the message of parse().
TEST_F(DescriptorTest, ScalarDocumentHasNoFields)
{
    PackageDescriptor descriptor(write("scalar.yml", "--- text\n...\n"), true);
    const std::string error = thrownBy([&] { descriptor.parse(); });
    EXPECT_NE(error.find("operator[] call on a scalar"), std::string::npos) << error;
}

// Sets the three optional keys together and expects one record for each, naming the engine it
// applies to.
TEST_F(DescriptorTest, OptionalFieldsAreLoggedAtDebug)
{
    TestPackage package;
    package.set("database_dir", "defs").set("ignore-eicar-test", "yes").set("svpub-only-engine", "yes");
    // Two calls: the records looked up below are expected once parse() has run, so a test that
    // only constructs the descriptor would not cover them.
    PackageDescriptor descriptor(package.writeDescriptor(tmp.path(), {}, TestPackage::Signing::Unsigned), true);
    descriptor.parse();
    ASSERT_TRUE(log->settle());
    // The parameters are compared as a list, so their order counts: databaseDirectory comes before
    // engine.id.
    const struct
    {
        quint64 id;
        const char *message;
        Log::LogParams params;
    } expected[] = {
        { 967, "Database dir has been set to", { { "databaseDirectory", "defs" }, { "engine.id", "eng_1_linux" } } },
        { 975, "Ignoring eicar test on this package", { { "engine.id", "eng_1_linux" } } },
        { 1667, "Package is marked as SVPUB only", { { "engine.id", "eng_1_linux" } } },
    };
    for (const auto &row : expected) {
        SCOPED_TRACE(row.id);
        const Log::log_info_ptr record = log->find(row.id);
        // An assertion, because the lines below dereference the record.
        ASSERT_TRUE(record);
        EXPECT_EQ(record->level, Log::Debug);
        EXPECT_EQ(record->category, QStringLiteral("common.update"));
        EXPECT_EQ(record->message, QString::fromLatin1(row.message));
        EXPECT_EQ(record->params, row.params);
    }
}

// The hash covers the bytes that were verified; a later change to the file does not enter it.
TEST_F(DescriptorTest, DescriptorHashIsOfTheVerifiedBytes)
{
    // The signed file is kept in memory as well, so the expected hash does not depend on what is
    // on disk later.
    const QByteArray file = signDescriptor(TestPackage().document());
    const QString path = write("hashed.yml", file);
    PackageDescriptor verified(path, false);
    // Overwrites the file between construction and parse(). The new content is no descriptor, so
    // parse() would fail if it read the file again.
    write("hashed.yml", "changed after reading");
    verified.parse();
    EXPECT_EQ(verified.descriptorHash(), vek::test::sha256Hex(file));

    // Same bytes and a fitting signature, but the check was skipped: the hash stays empty, so a
    // filled one tells that the bytes were verified.
    PackageDescriptor skipped(write("hashed.yml", file), true);
    skipped.parse();
    EXPECT_TRUE(skipped.descriptorHash().isEmpty());
}

// Covers which keys of a list entry are required, what remains after a failure, and the values of
// a complete and a partial entry.
TEST_F(DescriptorTest, MetadescriptorEntries)
{
    const QByteArray complete = "- engine_id: eng_1_linux\n"
                                "  engine_package_version: 1.2\n"
                                "  engine_url: https://u/e.yml\n"
                                "  engine_descriptor_hash: ee\n"
                                "  database_package_version: 7\n"
                                "  database_url: https://u/d.yml\n"
                                "  database_descriptor_hash: dd\n";
    // The engine keys are missing as a group. This is allowed and leaves the engine fields empty.
    const QByteArray noEngineUrl = "- engine_id: other_2_any\n"
                                   "  database_package_version: 8\n"
                                   "  database_url: https://u/d2.yml\n"
                                   "  database_descriptor_hash: d2\n";
    // Without its database url an entry is refused, although it has a version and a hash.
    const QByteArray noDatabaseUrl = "- engine_id: third_3_mac\n"
                                     "  database_package_version: 9\n"
                                     "  database_descriptor_hash: d3\n";
    const struct
    {
        const char *name;
        QByteArray list;
        std::string error;
        // The number of entries after parse(), also after a failure: in the second row the
        // complete entry before the bad one remains, so the count is 1.
        int entries;
    } rows[] = {
        { "complete and without engine url", complete + noEngineUrl, NoError, 2 },
        { "without database url", complete + noDatabaseUrl, "MetaDescriptor is invalid. reason='bad conversion'", 1 },
        { "scalar", "none\n", NoError, 0 },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Loaded as the downloader loads it: signed, with the check on.
        MetaDescriptor meta(write("meta.yml", signDescriptor("---\n" + row.list + "...\n")), false);
        // The constructor has passed by now, so the error is that of parse(); a scalar in place of
        // a list is no error and gives no entries.
        EXPECT_EQ(thrownBy([&] { meta.parse(); }), row.error);
        EXPECT_EQ(meta.entries().size(), row.entries);
    }

    // Checked after an unchecked read: parsed again, in place of the first reading.
    const QByteArray list = "---\n" + complete + noEngineUrl + "...\n";
    // Read unchecked and parsed once before the signature is verified, which makes it read the
    // entries a second time.
    MetaDescriptor later(write("meta.yml", signDescriptor(list)), true);
    later.parse();
    later.verifySignature(testSignature(list), DescriptorParser::loadCertificate());
    // Two and not four: the second reading replaces the entries of the first.
    EXPECT_EQ(later.entries().size(), 2);

    // An unsigned list this time, since only the field values matter from here on.
    MetaDescriptor meta(write("meta.yml", list), true);
    meta.parse();
    // An assertion, so that at(0) and at(1) below stay within the list.
    ASSERT_EQ(meta.entries().size(), 2);
    const MetaDescriptor::Entry &first = meta.entries().at(0);
    EXPECT_EQ(first.engineId, QStringLiteral("eng_1_linux"));
    EXPECT_EQ(first.enginePackageVersion, QStringLiteral("1.2"));
    EXPECT_EQ(first.engineUrl, QStringLiteral("https://u/e.yml"));
    EXPECT_EQ(first.engineDescriptorHash, QStringLiteral("ee"));
    // Versions are kept as text: 7 and 1.2 are numbers in YAML but come back exactly as written.
    EXPECT_EQ(first.databasePackageVersion, QStringLiteral("7"));
    EXPECT_EQ(first.databaseUrl, QStringLiteral("https://u/d.yml"));
    EXPECT_EQ(first.databaseDescriptorHash, QStringLiteral("dd"));
    const MetaDescriptor::Entry &second = meta.entries().at(1);
    EXPECT_EQ(second.engineId, QStringLiteral("other_2_any"));
    // Fields whose keys are missing are empty strings, not the text "null" that a key without a
    // value gives.
    EXPECT_TRUE(second.enginePackageVersion.isEmpty());
    EXPECT_TRUE(second.engineUrl.isEmpty());
    EXPECT_TRUE(second.engineDescriptorHash.isEmpty());
    EXPECT_EQ(second.databaseDescriptorHash, QStringLiteral("d2"));
}

// The generic id drops each number together with one underscore, while the pattern puts "%" in its
// place and escapes the rest with a backslash: "eng_3_linux" gives "eng_linux" and eng\_%\_linux.
// An id without a number, such as "eng_linux", keeps its form and is merely escaped.
TEST(EngineIdTest, GenericIdsAndFolderPatterns)
{
    const struct
    {
        const char *id;
        const char *generic;
        const char *pattern;
    } rows[] = {
        { "eng_3_linux", "eng_linux", "eng\\_%\\_linux" },
        { "a_1_b_2_c", "a_b_c", "a\\_%\\_b\\_%\\_c" },
        // The id's own underscores, percent signs and backslashes match only themselves.
        { "av__2_windows", "av__windows", "av\\_\\_%\\_windows" },
        { "50%_1_any", "50%_any", "50\\%\\_%\\_any" },
        { "a\\b_12_wine", "a\\b_wine", "a\\\\b\\_%\\_wine" },
        { "eng_linux", "eng_linux", "eng\\_linux" },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.id);
        // Compared as std::string, so that a failure prints readable text.
        EXPECT_EQ(genericEngineId(row.id).toStdString(), row.generic);
        EXPECT_EQ(folderLikePattern(row.id).toStdString(), row.pattern);
    }
}

// The cache is reached through free functions and keyed by path, so its entries are not tied to a
// fixture. The tests here work on one file name and tell the readings apart by the package
// version.
class DescriptorCacheTest : public DescriptorTest
{
protected:
    // Each call overwrites the same file and returns the same path, which is how the tests replace
    // a package behind the cache's back.
    QString writePackage(const QString &version, TestPackage::Signing signing)
    {
        return TestPackage().set("package_version", version).writeDescriptor(tmp.path(), {}, signing);
    }
    void TearDown() override
    {
        // Drops what the test cached before the base fixture is torn down, so that no entry stays
        // behind for a later test.
        removeCachedDescriptor(tmp.filePath("packagedescriptor.yml"));
        DescriptorTest::TearDown();
    }
};

// Equal pointers show that the second call did not build a new descriptor. The check setting is
// part of the key, so one path can have two entries at a time.
TEST_F(DescriptorCacheTest, OnePathGivesOneDescriptorPerCheck)
{
    const QString path = writePackage("1", TestPackage::Signing::Signed);
    const PackageDescriptor *verified = cachedDescriptor(path, false);
    EXPECT_EQ(cachedDescriptor(path, false), verified);
    EXPECT_EQ(verified->packageVersion(), QStringLiteral("1"));
    EXPECT_FALSE(verified->descriptorHash().isEmpty());

    // Asking without the check gives an entry of its own even though a verified one exists.
    const PackageDescriptor *unverified = cachedDescriptor(path, true);
    EXPECT_NE(unverified, verified);
    EXPECT_TRUE(unverified->skipSignature());
    EXPECT_EQ(cachedDescriptor(path, true), unverified);
}

// A descriptor cached without the check is never what a verifying caller gets.
TEST_F(DescriptorCacheTest, UnverifiedEntryIsNotHandedToAVerifyingCaller)
{
    const QString path = writePackage("1", TestPackage::Signing::Unsigned);
    // The unchecked entry has to exist first; only then does the next line show that it is passed
    // over.
    ASSERT_NE(cachedDescriptor(path, true), nullptr);
    EXPECT_EQ(thrownBy([&] { cachedDescriptor(path, false); }).rfind("Descriptor signature invalid: ", 0), 0u);
}

// The cache does not notice a changed file: until the entry is removed, callers get the old
// reading.
TEST_F(DescriptorCacheTest, RemovalMakesTheNextCallReadAndVerifyAgain)
{
    const QString path = writePackage("1", TestPackage::Signing::Signed);
    // Fills both entries of the path, so that the removal below has two to drop.
    ASSERT_NE(cachedDescriptor(path, false), nullptr);
    ASSERT_NE(cachedDescriptor(path, true), nullptr);
    // Unsigned on purpose: the next verifying read has to fail, which shows that the check is
    // really repeated.
    writePackage("2", TestPackage::Signing::Unsigned);
    EXPECT_EQ(cachedDescriptor(path, false)->packageVersion(), QStringLiteral("1"));

    // One call drops both entries: afterwards the verifying read fails on version 2 and the
    // unchecked read returns version 2.
    removeCachedDescriptor(path);
    EXPECT_EQ(thrownBy([&] { cachedDescriptor(path, false); }).rfind("Descriptor signature invalid: ", 0), 0u);
    EXPECT_EQ(cachedDescriptor(path, true)->packageVersion(), QStringLiteral("2"));
    // No removal is needed before this read: the failed check above left no verified entry, and
    // the unchecked entry for version 2 does not count.
    writePackage("3", TestPackage::Signing::Signed);
    EXPECT_EQ(cachedDescriptor(path, false)->packageVersion(), QStringLiteral("3"));
}

// A holder keeps its descriptor when the entry is dropped meanwhile, as the pool drops a replaced package's.
TEST_F(DescriptorCacheTest, SharedEntryOutlivesItsRemoval)
{
    // The shared pointer takes part in owning the descriptor, unlike the plain pointer that
    // cachedDescriptor() returns, which gives no hold on it after a removal.
    const QString path = writePackage("6", TestPackage::Signing::Signed);
    const std::shared_ptr<const PackageDescriptor> held = sharedCachedDescriptor(path, false);
    ASSERT_NE(held, nullptr);
    // Both functions work on one cache and give the same object.
    EXPECT_EQ(cachedDescriptor(path, false), held.get());

    removeCachedDescriptor(path);
    writePackage("7", TestPackage::Signing::Signed);
    // The old version is still readable through held, while a new lookup reads the replaced file.
    EXPECT_EQ(held->packageVersion(), QStringLiteral("6"));
    EXPECT_EQ(cachedDescriptor(path, false)->packageVersion(), QStringLiteral("7"));
}

TEST_F(DescriptorCacheTest, FailureCachesNothing)
{
    // The name is the one writePackage() uses, so the good file written below takes the place of
    // this broken one at the same path.
    const QString path = write("packagedescriptor.yml", "a: [\n");
    EXPECT_NE(thrownBy([&] { cachedDescriptor(path, true); }), NoError);
    writePackage("4", TestPackage::Signing::Unsigned);
    // There was no removal in between, so version 4 shows that the failed load left nothing
    // behind, neither an entry nor a remembered error.
    EXPECT_EQ(cachedDescriptor(path, true)->packageVersion(), QStringLiteral("4"));
}

TEST_F(DescriptorCacheTest, ConcurrentCallersShareOneRead)
{
    const QString path = writePackage("5", TestPackage::Signing::Signed);
    // One slot for each of the eight threads, allocated before they start; the vector is not
    // resized while they run.
    std::vector<const PackageDescriptor *> seen(8, nullptr);
    vek::test::runWithDeadline(
        "concurrent cache lookups",
        [&] {
            std::vector<std::thread> threads;
            // i is captured by value because the loop goes on changing it. Each thread writes its
            // own element, so the results need no lock.
            for (std::size_t i = 0; i < seen.size(); ++i)
                threads.emplace_back([&, i] { seen[i] = cachedDescriptor(path, false); });
            // Joined inside the callable, so the slots are complete when they are compared. The
            // joins are also where a deadlock in the cache would show, and the deadline covers
            // them.
            for (std::thread &thread : threads)
                thread.join();
        },
        60000);
    // Equal pointers mean that no thread got a descriptor of its own, even if several found the
    // cache empty.
    for (const PackageDescriptor *descriptor : seen)
        EXPECT_EQ(descriptor, seen.front());
    // Eight null pointers would be equal as well, so this has to be checked separately.
    EXPECT_NE(seen.front(), nullptr);
}

} // namespace
