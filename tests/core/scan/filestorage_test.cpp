/*
 * Checks that FileStorage accepts only an absolute, writable directory, creating it when missing,
 * and that its constructor leaves nothing behind and harms nothing already there. Each refusal is
 * tested as a pair, the exception message and the log record. The tests work in a temporary
 * folder, apart from paths under /proc that cannot be written.
 */
#include "common/base/exception.h"
#include "common/log/log.h"
#include "core/scan/filestorage.h"
#include "fakes/recordingoutput.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace vek::test;
using vek::core::FileStorage;

// Hidden and system entries are included, so that leftovers such as a dot file or a dangling link
// are listed too.
QStringList entries(const QString &path)
{
    return QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

class FileStorageTest : public ::testing::Test
{
protected:
    void SetUp() override { recorder = RecordingOutput::install(Log::Dump); }
    // The logger is shared by the whole process, so the output is taken off again before the next
    // test installs its own.
    void TearDown() override { Log::Logger::instance()->removeAllOutputs(); }

    // "id category: message; field=value|..." of everything logged so far.
    QStringList logs()
    {
        EXPECT_TRUE(recorder->settle());
        QStringList texts;
        for (const auto &record : recorder->records())
            texts.append(QString::number(record->msgid) + " " + record->category + ": " + record->message + "; "
                + RecordingOutput::fieldsText(*record));
        recorder->clear();
        return texts;
    }

    RecordingOutput *recorder = nullptr;
    TempDir tmp;
};

TEST_F(FileStorageTest, Construction)
{
    // None of the three levels exists, so the constructor has to create the parents as well.
    const QString missing = tmp.filePath("a/b/storage");
    const QString existing = tmp.mkdir("existing");
    const QString readOnly = QStringLiteral("/proc/self"); // not writable, even for root
    const QString uncreatable = QStringLiteral("/proc/self/storage/");
    // The exception quotes the path as given, with its trailing slash, while the log shows the
    // absolute path without it.
    const QString uncreatableAbsolute = QDir(uncreatable).absolutePath();

    struct Row
    {
        const char *name;
        QString path;
        std::optional<QString> error; // none: constructed
        QStringList logs;
    };
    const Row rows[] = {
        { "relative", "storage", "FileStorage must be given absolute path: storage",
            { "1154 core.filestore: Given path is not absolute; path=storage" } },
        { "cannot be created", uncreatable, "Error creating directory: " + uncreatable,
            { "1155 core.filestore: Could not create directory; dir.absolutePath()=" + uncreatableAbsolute } },
        { "not writable", readOnly, "Given directory is not writable: " + readOnly,
            { "1156 core.filestore: Given directory is not writable; dir.absolutePath()=" + readOnly } },
        { "missing, created", missing, std::nullopt, {} },
        { "existing", existing, std::nullopt, {} },
    };

    // The relative path must not be created anywhere, so it is resolved inside the test's own folder.
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(tmp.path()));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Stays empty when construction succeeds, so the one comparison below catches both a
        // missing and an unexpected exception.
        std::optional<QString> error;
        try {
            FileStorage storage(row.path);
            EXPECT_EQ(storage.directory().absolutePath(), QDir(row.path).absolutePath());
        } catch (const vek::Exception &e) {
            error = e.message();
            EXPECT_EQ(e.code(), 0);
        }
        EXPECT_EQ(error, row.error);
        EXPECT_EQ(logs(), row.logs);
    }
    // The working directory belongs to the process; left as it is, later tests would run in a
    // temporary folder that may be gone.
    ASSERT_TRUE(QDir::setCurrent(previous));

    EXPECT_FALSE(QFileInfo::exists(tmp.filePath("storage")));
    EXPECT_TRUE(QFileInfo(missing).isDir());
    // Construction checks that the directory is writable, and this must leave no file in it.
    EXPECT_EQ(entries(missing), QStringList());
    EXPECT_EQ(entries(existing), QStringList());
}

// Both directories already hold an entry named "testfile", one a plain file and the other a link
// to a file elsewhere. A write check that opened that name would overwrite the first, or reach
// through the link and change the target. Contents and listings must both stay the same.
TEST_F(FileStorageTest, ProbeLeavesEntriesOfTheDirectoryAlone)
{
    const QByteArray content = "a file someone keeps here";
    const QString storagePath = tmp.mkdir("storage");
    tmp.writeFile("storage/testfile", content);
    const QString target = tmp.writeFile("elsewhere/target", content);
    const QString linked = tmp.mkdir("linked");
    ASSERT_TRUE(QFile::link(target, tmp.filePath("linked/testfile")));

    FileStorage plain(storagePath);
    FileStorage withLink(linked);

    EXPECT_EQ(tmp.readFile("storage/testfile"), content);
    EXPECT_EQ(tmp.readFile("elsewhere/target"), content);
    EXPECT_EQ(entries(storagePath), QStringList { "testfile" });
    EXPECT_EQ(entries(linked), QStringList { "testfile" });
}

} // namespace
