/*
 * Checks how log records become event log entries, using a sink that records into a shared journal
 * in place of the system's log. The output owns the sink while the test keeps the journal, so
 * registration and events can still be read after the output is destroyed. Construction registers
 * the source, start() lets records through, and destruction deregisters it.
 */
#include "common/log/loggerexception.h"
#include "common/log/wineventformatter.h"
#include "common/log/wineventlogoutput.h"
#include "fakes/recordingeventlogsink.h"
#include "outputtestutil.h"

#include <gtest/gtest.h>

using namespace vek::test;
using EventType = vek::platform::EventLogSink::EventType;

namespace {

std::unique_ptr<Log::WinEventLogOutput> makeOutput(const std::shared_ptr<RecordingEventLogSink::Journal> &journal)
{
    return std::make_unique<Log::WinEventLogOutput>(std::make_unique<MessageOnlyFormatter>(),
        std::make_unique<RecordingEventLogSink>(journal), QStringLiteral("tarvex-core"));
}

TEST(WinEventLogOutputTest, EachLevelReportsItsEventTypeAndId)
{
    struct Row
    {
        const char *name;
        qint32 level;
        EventType type;
        quint32 id;
    };
    // The event type cannot be derived from the id alone: debug has id 3 with Success, while dump
    // and the undefined level 9 have id 3 with Error. Level 9 shows that an unknown level is still
    // reported.
    const Row rows[] = {
        { "dump", Log::Dump, EventType::Error, 3 },
        { "debug", Log::Debug, EventType::Success, 3 },
        { "info", Log::Info, EventType::Information, 0x40000000 },
        { "warning", Log::Warning, EventType::Warning, 0x80000001 },
        { "error", Log::Error, EventType::Error, 0xC0000002 },
        { "unknown", 9, EventType::Error, 3 },
    };

    auto journal = std::make_shared<RecordingEventLogSink::Journal>();
    auto output = makeOutput(journal);
    EXPECT_TRUE(journal->registered);
    EXPECT_EQ(journal->source, QStringLiteral("tarvex-core"));
    output->start();
    for (const Row &row : rows)
        output->write(makeRecord(QString::fromLatin1(row.name), row.level));
    // Records are handled asynchronously, so all six must have arrived before the output is
    // destroyed and the journal compared by index.
    ASSERT_TRUE(journal->waitForCount(int(std::size(rows))));
    output.reset();
    EXPECT_FALSE(journal->registered) << "the source is deregistered when the output closes";

    const QList<RecordingEventLogSink::Event> events = journal->snapshot();
    ASSERT_EQ(events.size(), int(std::size(rows)));
    for (int i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(events[i].type, rows[i].type);
        EXPECT_EQ(events[i].id, rows[i].id);
        EXPECT_EQ(events[i].text, QString::fromLatin1(rows[i].name));
    }
}

TEST(WinEventLogOutputTest, RefusedRegistrationFailsTheConstruction)
{
    auto journal = std::make_shared<RecordingEventLogSink::Journal>();
    journal->refuse = true;
    try {
        // Registration takes place in the constructor, so the exception leaves makeOutput() and no
        // output exists that could be started.
        makeOutput(journal);
        FAIL() << "no exception";
    } catch (const Log::LoggerException &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Can't register to event log"));
    }
}

TEST(WinEventLogOutputTest, DefaultSinkAndServiceName)
{
    auto journal = std::make_shared<RecordingEventLogSink::Journal>();
    // The factory is process-wide state. It holds its own reference to the journal and must be set
    // before the output is constructed without an explicit sink.
    vek::platform::EventLogSink::setDefaultFactory(
        [journal] { return std::make_unique<RecordingEventLogSink>(journal); });
    {
        Log::WinEventLogOutput output(std::make_unique<Log::WinEventFormatter>());
        EXPECT_EQ(journal->source, vek::platform::EventLogSink::serviceName());
        EXPECT_FALSE(journal->source.isEmpty());
    }
    // Put back for later tests, after the inner scope has destroyed the output.
    vek::platform::EventLogSink::setDefaultFactory(nullptr);
    EXPECT_FALSE(journal->registered) << "an output that never ran still deregisters";
}

} // namespace
