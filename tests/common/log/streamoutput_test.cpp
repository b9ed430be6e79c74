/*
 * Drives Log::StreamOutput against real files in a temporary directory, with a clock that moves
 * only when a test moves it. The fixture creates app.log and sets the clock to the file's birth
 * time; a test then advances it around the rotation period and compares the log, the archives and
 * the notices. Lines are handled on the output's own thread, so a test waits for each line before
 * it moves the clock or reads the file. Destroying the output ends that thread and any
 * compression, which is why archives are checked only after the reset.
 */
#include "common/log/loggercantopenfile.h"
#include "common/log/streamoutput.h"
#include "manualclock.h"
#include "outputtestutil.h"
#include "tempdir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSemaphore>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <vector>

using namespace vek::test;

namespace {

constexpr int WaitMs = 10000;
const qint64 Day = Log::StreamOutput::RotationPeriodMs;

// A file output that tells the test when a line has been handled, so the clock can move in between.
class ObservedStreamOutput : public Log::StreamOutput
{
public:
    ObservedStreamOutput(const QString &path, const vek::Clock *clock)
        : StreamOutput(openFile(path), std::make_unique<MessageOnlyFormatter>(), true, clock)
    {
    }
    // The thread calls the writeLine override below and releases m_handled, so it must have ended
    // before this class's part of the object is destroyed.
    ~ObservedStreamOutput() override
    {
        stop();
        wait();
    }

    // Writes the line and waits until the output thread has handled it.
    bool writeAndWait(const QString &message)
    {
        // Each handled line releases one permit and each call here takes one. A bare write() in
        // between would leave a permit over, and a later call would return before its own line was
        // handled. False means that nothing was handled within WaitMs.
        write(makeRecord(message));
        return m_handled.tryAcquire(1, WaitMs);
    }

protected:
    void writeLine(qint32 level, const QString &line) override
    {
        // Released only after the base class is done, so that the rotation and its notice are
        // already in the file when the test reads it.
        StreamOutput::writeLine(level, line);
        m_handled.release();
    }

private:
    static std::unique_ptr<QFile> openFile(const QString &path)
    {
        auto file = std::make_unique<QFile>(path);
        EXPECT_TRUE(file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) << path.toStdString();
        return file;
    }

    QSemaphore m_handled;
};

QStringList linesOf(const QString &path)
{
    // A missing file yields a marker line, which keeps it apart from an empty file, whose list is
    // empty.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return { QStringLiteral("<missing>") };
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Runs gzip with a plain fork: the shared-memory child that QProcess starts runs inside this process's
// memory for a while, which ThreadSanitizer cannot follow.
int runGzip(const QStringList &arguments, QByteArray *output = nullptr)
{
    // All allocation happens before the fork: in the child, another thread's hold on the allocator
    // lock would never be released. argv only points into args, so args must stay unchanged until
    // the exec.
    std::vector<QByteArray> args { QByteArrayLiteral("gzip") };
    for (const QString &argument : arguments)
        args.push_back(QFile::encodeName(argument));
    std::vector<char *> argv;
    for (QByteArray &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        ::execvp("gzip", argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    char buffer[4096];
    ssize_t length;
    // The read reaches end of file only because the parent has closed its own write end above. The
    // pipe is drained even when nobody wants the output, or gzip could block on a full pipe.
    while ((length = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0) {
        if (output)
            output->append(buffer, int(length));
    }
    ::close(pipeFds[0]);
    // A failed fork also ends up here and gives -1, as does a child killed by a signal. 127 means
    // that gzip could not be started.
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

class StreamOutputTest : public TempDirTest
{
protected:
    void SetUp() override
    {
        path = tmp.filePath(QStringLiteral("app.log"));
        QFile created(path);
        ASSERT_TRUE(created.open(QIODevice::WriteOnly));
        created.close();
        // Rotation is expected to fall due one period after the file's birth, so the clock starts
        // exactly there. Where the file system records no birth time, the current time stands in.
        born = QFileInfo(path).birthTime();
        if (!born.isValid())
            born = QDateTime::currentDateTime();
        clock.set(born);
    }

    // Takes the time from the fixture's clock at the call, so call it before the clock moves on.
    // The level must come padded to seven characters, as in "INFO   ".
    QString notice(const QString &message, const QString &level = QStringLiteral("INFO   "), int msgid = 3842) const
    {
        return QStringLiteral("[%1] %2: (common.logger) %3 [msgid: %4]")
            .arg(level, clock.now().toString(QStringLiteral("yyyy.MM.dd hh:mm:ss.zzz")), message)
            .arg(msgid);
    }

    // The pattern ends in .gz, so unfinished .gz.part files are not listed.
    QStringList compressedLogs() const
    {
        return QDir(tmp.path()).entryList({ QStringLiteral("app.log-*.gz") }, QDir::Files, QDir::Name);
    }

    QString path;
    QDateTime born;
    ManualClock clock;
};

TEST_F(StreamOutputTest, FirstLineOfANewDayGoesToAFreshFileAndTheOldOneIsCompressed)
{
    auto output = std::make_unique<ObservedStreamOutput>(path, &clock);
    output->start();
    clock.advanceMs(Day - 1);
    ASSERT_TRUE(output->writeAndWait(QStringLiteral("yesterday")));
    EXPECT_EQ(linesOf(path), QStringList { "yesterday" });

    // Brings the clock to exactly Day after birth: the rotation is due at the full period, not
    // only past it. It comes before the line is written, so "today" lands in the new file behind
    // the notice.
    clock.advanceMs(1);
    ASSERT_TRUE(output->writeAndWait(QStringLiteral("today")));
    // The archive is named after the day of the rotation, not the day its lines were written.
    const QString date = clock.now().toString(QStringLiteral("yyyyMMdd"));
    EXPECT_EQ(linesOf(path), (QStringList { notice("Rotate log successfully"), "today" }));
    output.reset(); // waits for the compression

    const QString compressed = path + QStringLiteral("-%1.gz").arg(date);
    EXPECT_EQ(compressedLogs(), QStringList { QFileInfo(compressed).fileName() });
    EXPECT_FALSE(QFile::exists(path + QStringLiteral("-%1.log").arg(date))) << "the rotated log stays";
    EXPECT_FALSE(QFile::exists(compressed + QStringLiteral(".part")));
    EXPECT_EQ(runGzip({ QStringLiteral("-t"), compressed }), 0);
    QByteArray content;
    EXPECT_EQ(runGzip({ QStringLiteral("-dc"), compressed }, &content), 0);
    EXPECT_EQ(content, QByteArray("yesterday\n"));
}

TEST_F(StreamOutputTest, CleanupKeepsThe29NewestCompressedLogsAndFinishesEarlierRotations)
{
    // Names and modification times rise together, from app.log-2023100.gz to app.log-2023134.gz,
    // one day apart.
    const QDateTime oldest(QDate(2023, 1, 1), QTime(3, 0));
    for (int i = 0; i < 35; ++i) {
        QFile file(tmp.filePath(QStringLiteral("app.log-2023%1.gz").arg(i + 100)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
        // Without the flush, the buffered byte would be written at close and reset the
        // modification time set below.
        ASSERT_TRUE(file.flush());
        ASSERT_TRUE(file.setFileTime(oldest.addDays(i), QFileDevice::FileModificationTime));
    }
    // An earlier rotation whose compression completed, and one whose compression left an empty file.
    tmp.writeFile(QStringLiteral("app.log-2023134.log"), "done\n");
    tmp.writeFile(QStringLiteral("app.log-2022999.log"), "kept\n");
    tmp.writeFile(QStringLiteral("app.log-2022999.gz"), QByteArray());

    auto output = std::make_unique<ObservedStreamOutput>(path, &clock);
    output->start();
    clock.advanceMs(Day);
    ASSERT_TRUE(output->writeAndWait(QStringLiteral("today")));
    // 35 old archives less the 29 kept make 6. The empty app.log-2022999.gz is not part of that
    // count.
    EXPECT_EQ(linesOf(path),
        (QStringList { notice("Rotate log successfully. Cleanup old rotated log, deleted files: 6"), "today" }));
    output.reset();

    const QStringList kept = compressedLogs();
    // The 29 old archives that were kept and the one just made from app.log.
    ASSERT_EQ(kept.size(), 30);
    EXPECT_EQ(kept.first(), QStringLiteral("app.log-2023106.gz")) << "the six oldest are gone";
    // Its archive has content, so the leftover log is dropped. The other log has only an empty
    // archive, so the log stays and the archive goes.
    EXPECT_FALSE(QFile::exists(tmp.filePath(QStringLiteral("app.log-2023134.log"))));
    EXPECT_TRUE(QFile::exists(tmp.filePath(QStringLiteral("app.log-2022999.log"))));
    EXPECT_FALSE(QFile::exists(tmp.filePath(QStringLiteral("app.log-2022999.gz"))));
}

TEST_F(StreamOutputTest, TakenNamesGetANumberUntilTenAttemptsFail)
{
    // Files made by the test are a little younger than the clock's start.
    const qint64 later = Day + 60000;
    const QString date = born.addMSecs(later).toString(QStringLiteral("yyyyMMdd"));

    struct Row
    {
        const char *name;
        // With 0, only the plain dated name is taken and a numbered one is free. With 1000, the
        // numbers 0 to 999 all exist, so it does not matter which ones the output tries.
        int numberedTaken; // how many of the numbered names exist
        bool rotates;
    };
    for (const Row &row : { Row { "one_name_taken", 0, true }, Row { "all_names_taken", 1000, false } }) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const QString logPath = dir.filePath(QStringLiteral("app.log"));
        const QString rowStem = logPath + QLatin1Char('-') + date;
        // The plain name is taken by a .gz and the numbered ones by .log files: either kind must
        // count as taken.
        dir.writeFile(QFileInfo(rowStem).fileName() + QStringLiteral(".gz"), "x");
        for (int n = 0; n < row.numberedTaken; ++n)
            dir.writeFile(QFileInfo(rowStem).fileName() + QStringLiteral("-%1.log").arg(n), QByteArray());

        ManualClock rowClock(born);
        auto output = std::make_unique<ObservedStreamOutput>(logPath, &rowClock);
        output->start();
        ASSERT_TRUE(output->writeAndWait(QStringLiteral("before")));
        rowClock.advanceMs(later);
        ASSERT_TRUE(output->writeAndWait(QStringLiteral("after")));
        const QString time = rowClock.now().toString(QStringLiteral("yyyy.MM.dd hh:mm:ss.zzz"));
        output.reset();

        if (row.rotates) {
            EXPECT_EQ(linesOf(logPath).first(),
                QStringLiteral("[INFO   ] %1: (common.logger) Rotate log successfully [msgid: 3842]").arg(time));
            const QStringList numbered
                = QDir(dir.path()).entryList({ QFileInfo(rowStem).fileName() + QStringLiteral("-*.gz") }, QDir::Files);
            ASSERT_EQ(numbered.size(), 1);
            EXPECT_TRUE(QRegularExpression(QStringLiteral("^app\\.log-\\d{8}-\\d{1,3}\\.gz$"))
                            .match(numbered.first())
                            .hasMatch())
                << numbered.first().toStdString();
            EXPECT_EQ(runGzip({ QStringLiteral("-t"), dir.filePath(numbered.first()) }), 0);
        } else {
            // A failed rotation loses nothing: the old file stays in use, and the warning stands
            // between the lines written before and after it.
            EXPECT_EQ(linesOf(logPath),
                (QStringList { "before",
                    QStringLiteral("[WARNING] %1: (common.logger) Failed to rotate log. Can't find new name for "
                                   "rotated log [msgid: 3841]")
                        .arg(time),
                    "after" }));
        }
    }
}

// The directory of the log disappears: the rotation can neither rename nor reopen the file. The output
// reports it once, stays alive and writes again as soon as the file can be opened.
TEST_F(StreamOutputTest, AFileThatCannotBeReopenedDoesNotEndTheOutput)
{
    const QString dir = tmp.mkdir(QStringLiteral("logs"));
    const QString logPath = dir + QStringLiteral("/app.log");
    // Declared before the output, so that it also outlives the output's thread when an assertion
    // leaves the test early.
    QtMessageCollector messages;
    auto output = std::make_unique<ObservedStreamOutput>(logPath, &clock);
    output->start();
    ASSERT_TRUE(output->writeAndWait(QStringLiteral("before")));

    ASSERT_TRUE(QDir(dir).removeRecursively());
    clock.advanceMs(Day + 60000); // the file is a little younger than the clock's start
    // True here means only that the line was handled; with no file to write to, its text is lost.
    ASSERT_TRUE(output->writeAndWait(QStringLiteral("lost 1")));
    ASSERT_TRUE(output->writeAndWait(QStringLiteral("lost 2")));
    EXPECT_TRUE(output->isRunning());

    ASSERT_TRUE(QDir().mkpath(dir));
    // The clock has not moved since the failure, so the reopening is tried for the next line and
    // does not wait for another period.
    ASSERT_TRUE(output->writeAndWait(QStringLiteral("back")));
    output.reset();

    // The lost lines are not written later, and the two of them together caused a single warning.
    EXPECT_EQ(linesOf(logPath), QStringList { "back" });
    const QStringList warnings = messages.messages(QtWarningMsg);
    ASSERT_EQ(warnings.size(), 1) << warnings.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(
        warnings.first().startsWith(QStringLiteral("Can't open log file for writing: %1, error: ").arg(logPath)));
}

TEST_F(StreamOutputTest, CreateFileFailsWithTheFileAndTheReason)
{
    const QString missing = tmp.filePath(QStringLiteral("missing/app.log"));
    try {
        Log::StreamOutput::createFile(missing, std::make_unique<MessageOnlyFormatter>(), false);
        FAIL() << "no exception";
    } catch (const Log::LoggerCantOpenFile &e) {
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("Can't open log file for writing: %1, error: ").arg(missing)))
            << e.what();
        // Longer than the fixed part, so some reason must follow "error: ".
        EXPECT_GT(
            e.message().size(), QStringLiteral("Can't open log file for writing: %1, error: ").arg(missing).size());
    }
}

// Without rotation a file output appends to what is there, one line per record, in order.
TEST_F(StreamOutputTest, AppendsLinesInOrder)
{
    QFile existing(path);
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly | QIODevice::Append));
    existing.write("earlier\n");
    existing.close();
    auto output = Log::StreamOutput::createFile(path, std::make_unique<MessageOnlyFormatter>(), false);
    EXPECT_EQ(output->path(), path);
    EXPECT_FALSE(output->rotates());
    output->start();
    // Written without waiting in between: destroying the output must first write out all that is
    // queued. That makes 101 lines with the earlier one, and the umlauts show that the file is
    // written as UTF-8.
    for (int i = 1; i <= 100; ++i)
        output->write(makeRecord(QStringLiteral("line %1 äö").arg(i)));
    output.reset();
    const QStringList lines = linesOf(path);
    ASSERT_EQ(lines.size(), 101);
    EXPECT_EQ(lines.first(), QStringLiteral("earlier"));
    EXPECT_EQ(lines.at(1), QStringLiteral("line 1 äö"));
    EXPECT_EQ(lines.last(), QStringLiteral("line 100 äö"));
}

} // namespace
