/*
 * Checks the rule that decides whether a file may be used: it must be a regular file, owned by the
 * given user or root, and not writable by group or others. checkFileTrust() only judges a path,
 * while readTrustedFile() judges and reads it, and both must agree. Their results keep "absent"
 * apart from "present but refused", so a caller can skip a missing file without also skipping a
 * suspicious one.
 */
#include "common/platform/filetrust.h"

#include "tempdir.h"
#include "waituntil.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include <sys/stat.h>
#include <unistd.h>

inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

using vek::platform::checkFileTrust;
using vek::platform::readTrustedFile;
using vek::platform::TrustedFileContent;
using vek::test::TempDir;

// An arbitrary user id other than root's. Stranger + 1 serves as the owner when the test runs as
// root, so that owner and stranger differ.
constexpr uid_t Stranger = 4242;

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

// A private file; as root it is handed to a user that is not root, so that the owner rule and not the
// root exception decides, whoever runs the test.
struct OwnedFile
{
    QString path;
    uid_t owner = 0;
};

OwnedFile privateFileOfSomeUser(const TempDir &dir)
{
    OwnedFile file { dir.writeFile(QStringLiteral("owned.ini"), "eula=true\n"), ::geteuid() };
    EXPECT_EQ(::chmod(native(file.path).constData(), 0600), 0);
    if (file.owner == 0) {
        // A group id of -1 tells chown to leave the group as it is.
        EXPECT_EQ(::chown(native(file.path).constData(), Stranger + 1, static_cast<gid_t>(-1)), 0);
        file.owner = Stranger + 1;
    }
    return file;
}

TEST(FileTrust, OwnerMustBeTheProcessUserOrRoot)
{
    const TempDir dir;
    const OwnedFile file = privateFileOfSomeUser(dir);

    // The second argument stands for the process user, so both sides of the owner rule can be
    // tried without changing the identity of the test process.
    const auto asOwner = checkFileTrust(file.path, file.owner);
    EXPECT_TRUE(asOwner.present);
    EXPECT_EQ(asOwner.refusal, QString());

    const auto asStranger = checkFileTrust(file.path, Stranger);
    EXPECT_TRUE(asStranger.present);
    EXPECT_EQ(
        asStranger.refusal, QStringLiteral("owned by user %1, neither the process user nor root").arg(file.owner));

    // Only root may hand a file to root; a root-owned file is then trusted for any process user.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(native(file.path).constData(), 0, static_cast<gid_t>(-1)), 0);
        EXPECT_EQ(checkFileTrust(file.path, Stranger).refusal, QString());
    }
}

TEST(FileTrust, WhatOthersCouldChangeIsRefused)
{
    const TempDir dir;
    const QString path = dir.filePath(QStringLiteral("file.ini"));
    const QString target = dir.writeFile(QStringLiteral("target.ini"), "eula=true\n");
    // The link's target would be trusted by itself, so the "symbolicLink" row can fail only
    // because of the link.
    ASSERT_EQ(::chmod(native(target).constData(), 0600), 0);
    const auto writeFile = [&](mode_t mode) {
        dir.writeFile(QStringLiteral("file.ini"), "eula=true\n");
        ASSERT_EQ(::chmod(native(path).constData(), mode), 0);
    };
    struct Row
    {
        const char *name;
        std::function<void()> prepare;
        bool present;
        QString refusal;
    };
    // Each refusal comes with present = true, even for the dangling link, because the link itself
    // exists. Only "nothing" is absent, and its empty refusal means there was nothing to refuse.
    const Row rows[] = {
        { "private", [&] { writeFile(0600); }, true, QString() },
        { "readableByAll", [&] { writeFile(0644); }, true, QString() },
        { "groupWritable", [&] { writeFile(0620); }, true, "writable by group or others" },
        { "othersWritable", [&] { writeFile(0602); }, true, "writable by group or others" },
        { "directory", [&] { ASSERT_TRUE(QDir(dir.path()).mkdir("file.ini")); }, true, "not a regular file" },
        { "symbolicLink", [&] { ASSERT_TRUE(QFile::link(target, path)); }, true, "not a regular file" },
        { "danglingLink", [&] { ASSERT_TRUE(QFile::link(dir.filePath("gone"), path)); }, true, "not a regular file" },
        { "fifo", [&] { ASSERT_EQ(::mkfifo(native(path).constData(), 0600), 0); }, true, "not a regular file" },
        { "nothing", [] {}, false, QString() },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        row.prepare();
        const auto trust = checkFileTrust(path, ::geteuid());
        EXPECT_EQ(trust.present, row.present);
        EXPECT_EQ(trust.refusal, row.refusal);

        // The descriptor form judges alike, reads only what it trusts, and opens a FIFO without a writer.
        TrustedFileContent content;
        // Opening a FIFO for reading normally blocks until a writer appears; the deadline turns
        // such a hang into a test failure.
        vek::test::runWithDeadline("readTrustedFile", [&] { content = readTrustedFile(path, ::geteuid()); });
        EXPECT_EQ(content.trust.present, row.present);
        EXPECT_EQ(content.trust.refusal, row.refusal);
        // An empty refusal alone is not enough: the "nothing" row has one too, yet nothing may be
        // reported as read.
        const bool trusted = row.present && row.refusal.isEmpty();
        EXPECT_EQ(content.read, trusted);
        EXPECT_EQ(content.bytes, trusted ? QByteArray("eula=true\n") : QByteArray());
        // Clears the shared path for the next row: remove() handles files, links and the FIFO,
        // rmdir() the directory.
        QFile::remove(path);
        QDir(dir.path()).rmdir(QStringLiteral("file.ini"));
    }
}

TEST(FileTrust, BoundedReadRefusesALargerFile)
{
    const TempDir dir;
    const QString path = dir.writeFile(QStringLiteral("file.ini"), "eula=true\n");
    ASSERT_EQ(::chmod(native(path).constData(), 0600), 0);
    // "eula=true\n" is 10 bytes long, so a bound of 10 still admits it and 9 does not. The bound
    // is inclusive.
    const auto atBound = readTrustedFile(path, ::geteuid(), 10);
    EXPECT_EQ(atBound.trust.refusal, QString());
    EXPECT_TRUE(atBound.read);
    EXPECT_EQ(atBound.bytes, QByteArray("eula=true\n"));
    const auto past = readTrustedFile(path, ::geteuid(), 9);
    EXPECT_TRUE(past.trust.present);
    EXPECT_EQ(past.trust.refusal, QStringLiteral("larger than 9 bytes"));
    // Past the bound no shortened content is handed out; a caller gets the whole file or no bytes.
    EXPECT_FALSE(past.read);
    EXPECT_EQ(past.bytes, QByteArray());
}

TEST(FileTrust, UnreachablePathIsPresentAndRefused)
{
    const TempDir dir;
    // A regular file used as a directory makes the lookup fail with ENOTDIR, whose system text
    // becomes the refusal.
    const QString file = dir.writeFile(QStringLiteral("plain"), "x");
    // A path through a regular file cannot be looked at: not "absent", so never silently passed over.
    const auto trust = checkFileTrust(file + QStringLiteral("/below.ini"), ::geteuid());
    EXPECT_TRUE(trust.present);
    EXPECT_EQ(trust.refusal, QStringLiteral("Not a directory"));
    const auto content = readTrustedFile(file + QStringLiteral("/below.ini"), ::geteuid());
    EXPECT_TRUE(content.trust.present);
    EXPECT_EQ(content.trust.refusal, QStringLiteral("Not a directory"));
    EXPECT_FALSE(content.read);
}

} // namespace
