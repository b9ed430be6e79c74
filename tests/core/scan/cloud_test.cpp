/*
 * Drives Cloud with real database classes over a fake database, and checks which quarantined files
 * it hands on for upload, how its queue counts failures and when its timers run. CloudTables
 * supplies the database answers, Cloud reads them through Quarantine and CloudDb on the first
 * check after switching on, and a recording receiver collects the events it posts. The helpers
 * that read events and logs also clear them, so each expectation covers what happened since the
 * previous read. Tables have to be installed before that first check, because later checks work
 * from the queue in memory.
 */
#include "common/base/vekevent.h"
#include "core/scan/cloud.h"
#include "core/scan/cloudconfiglistener.h"
#include "core/scan/clouddb.h"
#include "core/scan/quarantine.h"
#include "core/scan/quarantinedbprivate.h"
#include "fakes/recordingreceiver.h"
#include "qstringprinter.h"
#include "scandbfixture.h"

#include <QCoreApplication>

#include <limits>

namespace {

using namespace vek::test;
using vek::core::Cloud;
using vek::core::CloudConfigListener;
using vek::core::CloudDb;
using vek::core::CloudRequest;
using vek::core::Quarantine;
using vek::core::QuarantineDbPrivate;
using Reply = FakeDbpg::Reply;

// The "cloud" and "quarantine" commands over two small tables: the cloud request ids of each quarantined
// file, and the state of each cloud request.
struct CloudTables
{
    QStringList notAnalyzed; // as the module answers them
    QMap<QString, QStringList> requestsOfFile; // a file missing here has no quarantine row
    QMap<QString, QString> stateOfRequest; // a request missing here has no row; "!" fails the command

    void install() const
    {
        // The handlers capture a copy, so they stay valid after a temporary CloudTables, as used
        // in GetRequest, is gone.
        const CloudTables tables = *this;
        FakeDbpg &fake = FakeDbpg::instance();
        QVariantList ids;
        for (const QString &id : tables.notAnalyzed)
            ids.append(QVariant(QVariantList { id }));
        fake.setRows("quarantine.getNotAnalyzedFileIds", ids);
        fake.setHandler("quarantine.getQuarantinedFileByFileId", [tables](const FakeDbpg::Call &call) {
            const QString fileId = call.arguments.value(1).toString();
            if (!tables.requestsOfFile.contains(fileId))
                return Reply::failure(-1, "no such file");
            QVariantList row { fileId };
            // The request ids belong in the twelfth column, index 11, so the file id is followed
            // by ten empty columns. For f1 with r11 and r12 that column holds "r11,r12"; for a
            // file without requests it is an empty string.
            while (row.size() < 11)
                row.append(QString());
            row.append(tables.requestsOfFile.value(fileId).join(','));
            return Reply::rows({ QVariant(row) });
        });
        fake.setHandler("cloud.getRequest", [tables](const FakeDbpg::Call &call) {
            const QString requestId = call.arguments.value(1).toString();
            const auto state = tables.stateOfRequest.constFind(requestId);
            if (state == tables.stateOfRequest.constEnd())
                return Reply::rows({});
            if (*state == "!")
                return Reply::failure(-1, "connection lost");
            // The state sits at index 3 and 42 at index 4, which GetRequest reads back as column4;
            // the other columns are fillers.
            return Reply::rows({ QVariant(QVariantList { "a", "b", "c", *state, 42, "f", "g", "h" }) });
        });
    }
};

class CloudTest : public ScanDbFixture
{
protected:
    void SetUp() override
    {
        ScanDbFixture::SetUp();
        // Both schema versions must be stored before the init calls below, which check them.
        fake().setStoredSchemaVersion("cloud", CloudDb::CloudSchemaVersion);
        fake().setStoredSchemaVersion("quarantine", QuarantineDbPrivate::QuarantineSchemaVersion);
        quarantineDb.init(&manager);
        cloudDb.init(&manager);
    }

    // Delivers the events posted so far; "name fileId" of each, in order.
    QStringList posted()
    {
        receiver.deliverPosted();
        QStringList texts;
        for (const auto &event : receiver.events()) {
            EXPECT_EQ(event.topic, event.name);
            EXPECT_EQ(event.sender, &cloud);
            // An event without a fileId would leave a trailing space, which trimming removes, so
            // that only the name remains.
            texts.append((event.name + " " + event.data.value("fileId").toString()).trimmed());
        }
        // Clearing here makes the next call return only newer events.
        receiver.clear();
        return texts;
    }

    // An entry reads file id, number of failed uploads and state, as in "f1:2:waiting".
    QStringList queue() const { return uploadQueueText(quarantineDb); }

    // "id fields" of the records with these ids, in order, since the last call.
    QStringList cloudLogs(const QList<quint64> &ids)
    {
        // Waits for the logger before reading, since records still on their way would be missed
        // now and turn up in the next call. Calling with no ids simply discards what has been
        // logged so far.
        EXPECT_TRUE(recorder->settle());
        QStringList texts;
        for (const auto &record : recorder->records()) {
            if (ids.contains(record->msgid))
                texts.append(QString::number(record->msgid) + " " + RecordingOutput::fieldsText(*record));
        }
        recorder->clear();
        return texts;
    }

    // Switches sending on with the files waiting, as the first check after switching on leaves them.
    void enableWith(const CloudTables &tables)
    {
        tables.install();
        cloud.applySettings(true, 60, 60);
        cloud.checkQuarantine_slot();
    }

    // Members are constructed from top to bottom and destroyed in reverse, so each object has to
    // stand below the ones whose addresses it is given: quarantine below quarantineDb, and cloud
    // below receiver, cloudDb and quarantine.
    QuarantineDbPrivate quarantineDb { &clock };
    CloudDb cloudDb;
    Quarantine quarantine { &registry, &quarantineDb };
    RecordingReceiver receiver;
    Cloud cloud { &receiver, &cloudDb, &quarantine };
};

// The clean-up runs inside init, limited to this instance by its id. A failing command is logged
// as 4066 and does not throw, so start-up goes on.
TEST_F(CloudTest, InitCleansUpThisInstancesUploadsAndSurvivesAFailure)
{
    struct Row
    {
        const char *name;
        bool fails;
        QStringList logs;
    };
    const Row rows[] = {
        { "done", false, {} },
        { "failing", true, { "4066 reason=connection lost" } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The reset also takes away what SetUp prepared, so the schema version is stored again
        // before a fresh CloudDb is initialised.
        fake().reset();
        fake().setStoredSchemaVersion("cloud", CloudDb::CloudSchemaVersion);
        if (row.fails)
            fake().setFailure("cloud.cleanUpInProgressFiles", -1, "connection lost");
        else
            fake().setRows("cloud.cleanUpInProgressFiles", {});
        cloudLogs({});
        CloudDb db;
        EXPECT_NO_THROW(db.init(&manager));
        const auto calls = fake().calls("cloud.cleanUpInProgressFiles");
        ASSERT_EQ(calls.size(), 1);
        EXPECT_EQ(calls.first().arguments, (QVariantList { QVariant::fromValue<short>(1), "NOT_ANALYZED" }));
        // QVariant compares numbers by value across types, so the equality above would accept an
        // int as well; only this line pins the argument to a short.
        EXPECT_EQ(calls.first().arguments.first().typeId(), QMetaType::Short);
        EXPECT_EQ(cloudLogs({ 4066 }), row.logs);
    }
}

// Instance 0 stands for the own instance and is sent as 1, while 5 is sent unchanged. A missing
// row and a failed command both answer false with the state INVALID, but only the failure is
// logged.
TEST_F(CloudTest, GetRequest)
{
    CloudTables { {}, {}, { { "r1", "FAILED" }, { "r2", "!" } } }.install();
    struct Row
    {
        const char *name;
        QString requestId;
        quint16 instance;
        bool found;
        QString state;
        short instanceSent;
        QStringList logs;
    };
    const Row rows[] = {
        { "found", "r1", 0, true, "FAILED", 1, {} },
        { "another instance", "r1", 5, true, "FAILED", 5, {} },
        { "no row", "r9", 0, false, "INVALID", 1, {} },
        { "failing", "r2", 0, false, "INVALID", 1, { "3350 dataId=r2|reason=connection lost" } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        cloudLogs({});
        CloudRequest request;
        EXPECT_EQ(cloudDb.getRequest(row.requestId, &request, row.instance), row.found);
        EXPECT_EQ(request.state, row.state);
        if (row.found) {
            EXPECT_EQ(request.column4, 42);
        }
        EXPECT_EQ(fake().calls("cloud.getRequest").last().arguments,
            (QVariantList { QVariant::fromValue<short>(row.instanceSent), row.requestId }));
        EXPECT_EQ(cloudLogs({ 3350 }), row.logs);
    }
}

TEST_F(CloudTest, SwitchedOffPostsOnlyTheProgressQuery)
{
    CloudTables { { "f1" }, { { "f1", {} } }, {} }.install();
    // A file is put in the queue by hand, so the check below has something it could hand on if
    // sending were on.
    quarantine.importNotAnalyzedFiles({ { "f1", 0 } });
    cloud.checkQuarantine_slot();
    EXPECT_EQ(cloud.postedCount(), 0);
    EXPECT_EQ(posted(), QStringList());

    cloud.startUpdate_slot();
    receiver.deliverPosted();
    // The events are inspected before posted() is called, because that call clears the receiver.
    const auto events = receiver.events();
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events.first().name, vek::event::UpdateCloudProcesses);
    EXPECT_TRUE(events.first().data.isEmpty());
    EXPECT_EQ(posted(), QStringList { "EVENT_UPDATE_CLOUD_PROCESSES" });
}

// The first check after switching on rebuilds the queue from the database and hands on what waits.
TEST_F(CloudTest, RebuildFromTheDatabase)
{
    CloudTables tables;
    tables.notAnalyzed = { "f6", "f5", "f4", "f3", "f2", "f1" };
    // f1 has two failures and f4 none, so both are queued. f2 is left out with three failures, f3
    // because r32 is still uploading, f5 because r51 cannot be read, and f6 because it has no
    // quarantine row.
    tables.requestsOfFile = { { "f1", { "r11", "r12" } }, { "f2", { "r21", "r22", "r23" } }, { "f3", { "r31", "r32" } },
        { "f4", {} }, { "f5", { "r51", "r52" } } }; // f6: no quarantine row
    tables.stateOfRequest = { { "r11", "FAILED" }, { "r12", "FAILED" }, { "r21", "FAILED" }, { "r22", "FAILED" },
        { "r23", "FAILED" }, { "r31", "FAILED" }, { "r32", "UPLOADING" }, { "r51", "!" }, { "r52", "FINISHED" } };
    enableWith(tables);

    EXPECT_EQ(queue(), (QStringList { "f1:2:waiting", "f4:0:waiting" }));
    EXPECT_EQ(posted(), (QStringList { "EVENT_CLOUD_QUARANTINED_FILE f1", "EVENT_CLOUD_QUARANTINED_FILE f4" }));
    EXPECT_EQ(cloud.postedCount(), 2);
    // The left-out files are logged in the order the database gave them, f6 first, while the queue
    // and the events follow the file ids. The total in 4395 matches the number of request ids
    // listed for the file, not the number that failed: f3 shows 2 although r32 is uploading.
    EXPECT_EQ(cloudLogs({ 4391, 4392, 4393, 4394, 4395, 4396, 3350 }),
        (QStringList {
            R"(4392 not_analyzed_file_ids=QList("f6", "f5", "f4", "f3", "f2", "f1"))",
            "4395 file_id=f6|total failed upload=0",
            "3350 dataId=r51|reason=connection lost",
            "4393 file_id=f5|cloudId=r51",
            "4395 file_id=f5|total failed upload=2",
            "4394 file_id=f3",
            "4395 file_id=f3|total failed upload=2",
            "4395 file_id=f2|total failed upload=3",
            R"(4396 total file=2|imported files=QMap(("f1", QVariant(int, 2))("f4", QVariant(int, 0))))",
            "4391 fileId=f1",
            "4391 fileId=f4",
        }));

    // The next check does not rebuild: the files still waiting are handed on again.
    const auto reads = fake().calls("quarantine.getNotAnalyzedFileIds").size();
    cloud.checkQuarantine_slot();
    EXPECT_EQ(posted(), (QStringList { "EVENT_CLOUD_QUARANTINED_FILE f1", "EVENT_CLOUD_QUARANTINED_FILE f4" }));
    // An unchanged read count shows that the second check worked from the queue alone.
    EXPECT_EQ(fake().calls("quarantine.getNotAnalyzedFileIds").size(), reads);
}

// An upload that ends as FAILED raises the file's count by one and puts it back to waiting, unless
// the count reaches three. With one earlier failure f1 ends as "f1:2:waiting"; with two it reaches
// three and leaves the queue. FINISHED removes the file whatever its count.
TEST_F(CloudTest, UploadsStartAndEndInTheQueue)
{
    struct Row
    {
        const char *name;
        QStringList requests; // each FAILED
        QList<std::pair<QString, QString>> steps; // "insert" or a final state
        QStringList queue;
    };
    const Row rows[] = {
        { "started", {}, { { "f1", "insert" } }, { "f1:0:uploading" } },
        { "failed twice, fails again", { "r1", "r2" }, { { "f1", "insert" }, { "f1", "FAILED" } }, {} },
        { "failed once, fails again", { "r1" }, { { "f1", "insert" }, { "f1", "FAILED" } }, { "f1:2:waiting" } },
        { "finished after failures", { "r1", "r2" }, { { "f1", "insert" }, { "f1", "FINISHED" } }, {} },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        CloudTables tables { { "f1" }, { { "f1", row.requests } }, {} };
        for (const QString &request : row.requests)
            tables.stateOfRequest.insert(request, "FAILED");
        enableWith(tables);
        for (const auto &[fileId, step] : row.steps) {
            if (step == "insert")
                emit cloudDb.insertCloudRequest_signal(fileId);
            else
                emit cloudDb.finishCloudRequest_signal(fileId, step);
            // Runs slot calls that are queued for cloud, so that this step has taken effect before
            // the next signal or the look at the queue.
            QCoreApplication::sendPostedEvents(&cloud, QEvent::MetaCall);
        }
        EXPECT_EQ(queue(), row.queue);
        // Switching off empties the queue, so the first check of the next row rebuilds it from
        // that row's tables.
        cloud.applySettings(false, 60, 60);
    }
}

// New frequencies while sending stays on are no new failures: a file that failed once is still offered.
TEST_F(CloudTest, FrequencyChangesKeepTheFailedUploads)
{
    enableWith({ { "f1" }, { { "f1", { "r1" } } }, { { "r1", "FAILED" } } });
    EXPECT_EQ(posted(), QStringList { "EVENT_CLOUD_QUARANTINED_FILE f1" });
    // The count starts at 1 and has to stay there in all four rounds. If new settings counted as a
    // failure, the second round would bring it to 3 and f1 would no longer be offered.
    for (const int sendFrequency : { 30, 45, 90, 60 }) {
        SCOPED_TRACE(sendFrequency);
        cloud.applySettings(true, sendFrequency, 60);
        cloud.checkQuarantine_slot();
        EXPECT_EQ(posted(), QStringList { "EVENT_CLOUD_QUARANTINED_FILE f1" });
        EXPECT_EQ(queue(), QStringList { "f1:1:waiting" });
    }
}

// While sending is off, the start and end of an upload leave the queue alone. Were they handled,
// f2 would show as uploading and f1 would be gone.
TEST_F(CloudTest, SwitchedOffIgnoresUploadStartAndEnd)
{
    enableWith({ { "f1", "f2" }, { { "f1", {} }, { "f2", {} } }, {} });
    cloud.insertCloudRequest_slot("f1");
    cloud.applySettings(false, 60, 60);
    // Switching off cleared the queue, so both files are imported again to give the two slots
    // entries they could change.
    quarantine.importNotAnalyzedFiles({ { "f1", 0 }, { "f2", 0 } });
    cloud.insertCloudRequest_slot("f2");
    cloud.finishCloudRequest_slot("f1", "FINISHED");
    EXPECT_EQ(queue(), (QStringList { "f1:0:waiting", "f2:0:waiting" }));
}

TEST_F(CloudTest, SendTimerRestartsOnlyWhenNothingWasHandedOn)
{
    enableWith({ {}, {}, {} });
    EXPECT_EQ(posted(), QStringList());
    EXPECT_TRUE(cloud.sendTimer().isActive());

    quarantine.importNotAnalyzedFiles({ { "f1", 0 } });
    // Stopped by hand, so that an active timer after the next checks can only have been started by
    // them. The cast is needed because the accessor gives const access.
    const_cast<QTimer &>(cloud.sendTimer()).stop();
    cloud.checkQuarantine_slot();
    EXPECT_EQ(posted(), QStringList { "EVENT_CLOUD_QUARANTINED_FILE f1" });
    EXPECT_FALSE(cloud.sendTimer().isActive());

    // Marks f1 as uploading. It stays in the queue but no longer waits, so the next check hands
    // nothing on and starts the timer.
    quarantine.insertCloudRequest("f1");
    cloud.checkQuarantine_slot();
    EXPECT_EQ(posted(), QStringList());
    EXPECT_TRUE(cloud.sendTimer().isActive());
}

// Switching off after a check that handed files on, then on again, must arm the send timer again.
TEST_F(CloudTest, SendingResumesAfterSwitchingOffAndOn)
{
    enableWith({ { "f1", "f2" }, { { "f1", {} }, { "f2", {} } }, {} });
    // Handing files on leaves the send timer stopped, so the later switch-on cannot rely on a
    // timer that is still running.
    EXPECT_EQ(cloud.postedCount(), 2);

    // Switching off resets everything tied to sending: the timer, the count of posted files, the
    // queue and the upload flag in quarantineDb.
    cloud.applySettings(false, 60, 60);
    EXPECT_FALSE(cloud.sendTimer().isActive());
    EXPECT_EQ(cloud.postedCount(), 0);
    EXPECT_EQ(queue(), QStringList());
    EXPECT_FALSE(quarantineDb.isCloudUploadEnabled());

    cloud.applySettings(true, 60, 60);
    EXPECT_TRUE(cloud.sendTimer().isActive());
    EXPECT_TRUE(quarantineDb.isCloudUploadEnabled());
}

TEST_F(CloudTest, SettingsSetTheTimers)
{
    constexpr int IntMax = std::numeric_limits<int>::max();
    struct Row
    {
        const char *name;
        QVariantMap value;
        bool sending;
        int sendIntervalMs;
        int queryIntervalMs;
    };
    // Frequencies are seconds and intervals milliseconds, so 30 becomes 30000. A missing key means
    // 60 seconds; zero, negative and non-numeric values become one second. 2147483 * 1000 =
    // 2147483000 still fits an int, whose maximum is 2147483647, but 2147484 * 1000 does not. (1
    // << 32) + 30 cut to 32 bits would be 30 and give 30000 ms, so the expected maximum shows that
    // the value is not cut.
    const Row rows[] = {
        { "defaults", {}, false, 60000, 60000 },
        { "on",
            { { "cloud_quarantine_files", true }, { "cloud_quarantine_send_freq", 30 }, { "cloud_query_freq", 90 } },
            true, 30000, 90000 },
        { "zero frequencies",
            { { "cloud_quarantine_files", true }, { "cloud_quarantine_send_freq", 0 }, { "cloud_query_freq", 0 } },
            true, 1000, 1000 },
        { "not numbers",
            { { "cloud_quarantine_files", true }, { "cloud_quarantine_send_freq", "abc" },
                { "cloud_query_freq", "abc" } },
            true, 1000, 1000 },
        { "negative", { { "cloud_quarantine_files", true }, { "cloud_quarantine_send_freq", -5 } }, true, 1000, 60000 },
        { "largest exact in ms",
            { { "cloud_quarantine_files", true }, { "cloud_quarantine_send_freq", 2147483 },
                { "cloud_query_freq", 2147483 } },
            true, 2147483000, 2147483000 },
        // The ms of larger frequencies do not fit a timer: capped, not wrapped.
        { "ms past 32 bits",
            { { "cloud_quarantine_files", true }, { "cloud_quarantine_send_freq", 2147484 },
                { "cloud_query_freq", IntMax } },
            true, IntMax, IntMax },
        { "seconds past 32 bits",
            { { "cloud_quarantine_files", true }, { "cloud_quarantine_send_freq", (Q_INT64_C(1) << 32) + 30 },
                { "cloud_query_freq", (Q_INT64_C(1) << 32) + 30 } },
            true, IntMax, IntMax },
    };
    CloudConfigListener listener(&cloud);
    EXPECT_EQ(listener.keys(), QStringList { "/admin/config/cloud" });
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        cloud.applySettings(false, 60, 60);
        // Three rows in succession expect 1000 ms. Putting the interval back to 60000 keeps a
        // value left by the row before from passing as the result of this one.
        const_cast<QTimer &>(cloud.sendTimer()).setInterval(60000);
        listener.onConfig("/admin/config/cloud", row.value);
        EXPECT_EQ(cloud.sendTimer().isActive(), row.sending);
        if (row.sending) {
            EXPECT_EQ(cloud.sendTimer().interval(), row.sendIntervalMs);
        }
        // Progress queries do not depend on sending: this timer runs in the "defaults" row too,
        // where sending is off.
        EXPECT_TRUE(cloud.queryTimer().isActive());
        EXPECT_EQ(cloud.queryTimer().interval(), row.queryIntervalMs);
        EXPECT_EQ(quarantineDb.isCloudUploadEnabled(), row.sending);
    }
}

} // namespace
