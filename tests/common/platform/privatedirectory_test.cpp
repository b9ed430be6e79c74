/*
 * Checks that ensurePrivateDirectory() creates a missing directory with mode 0700, narrows one
 * that others can only read, and refuses one that group or others can write into. A refused
 * directory keeps its mode, and the refusal text names that mode in octal.
 */
#include "common/platform/privatedirectory.h"

#include "tempdir.h"

#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using vek::platform::ensurePrivateDirectory;
using vek::platform::PrivateDirectory;
using vek::test::TempDir;

TEST(PrivateDirectory, OnlyADirectoryNobodyElseCanWriteIntoIsMadePrivate)
{
    struct Row
    {
        const char *name;
        mode_t existing; // 0: missing
        QString refusal;
        mode_t after;
    } rows[] = {
        { "missing", 0, {}, 0700 },
        { "open to reading", 0755, {}, 0700 },
        { "sticky and world-writable", 01777, QStringLiteral("it is shared with other users (mode 1777)"), 01777 },
        { "group-writable", 0770, QStringLiteral("it is shared with other users (mode 0770)"), 0770 },
        { "group-writable and readable", 0775, QStringLiteral("it is shared with other users (mode 0775)"), 0775 },
        { "other-writable", 0757, QStringLiteral("it is shared with other users (mode 0757)"), 0757 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const TempDir dir;
        const QString path = dir.filePath(QStringLiteral("private"));
        const QByteArray native = QFile::encodeName(path);
        if (row.existing != 0) {
            ASSERT_EQ(::mkdir(native.constData(), 0700), 0);
            // mkdir() applies the umask to its mode, so the exact mode is set separately.
            ASSERT_EQ(::chmod(native.constData(), row.existing), 0);
        }

        const PrivateDirectory result = ensurePrivateDirectory(path);

        EXPECT_TRUE(result.present);
        EXPECT_EQ(result.refusal.toStdString(), row.refusal.toStdString());
        struct stat info
        {
        };
        ASSERT_EQ(::lstat(native.constData(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        // The mask 07777 drops the file type but keeps the sticky bit, which shows that a refused
        // 01777 is left unchanged.
        EXPECT_EQ(info.st_mode & 07777, row.after);
    }
}

} // namespace
