/*
 * Runs the rule-source commands against a fake database module and checks both sides of each: what
 * reaches the module and what the caller gets back. One table of rows scripts the fake's reply,
 * runs one operation, then compares the answer, the call and the logged warnings. The other test
 * starts further features on the same manager and looks at what init sends by itself. The fake is
 * a process-wide object and the log is shared too, so both are emptied before a row acts.
 */
#include "core/services/yararulesfeature.h"

#include "yaratestfixture.h"

#include <functional>

namespace {

using vek::core::YaraSourceRecord;
using vek::test::FakeDbpg;

class YaraRulesFeatureTest : public vek::test::YaraFeatureFixture
{
protected:
    void SetUp() override
    {
        YaraFeatureFixture::SetUp();
        feature->init(&manager);
        // What init sent and logged is dropped here, so a test sees just its own calls and
        // warnings. The log is settled before it is cleared.
        log->settle();
        log->clear();
        fake().reset();
    }
};

// Flattens a list to one comparable text, fields split by '|' and records by ';'. An empty record
// gives "|||0" and an empty list gives "".
QString describe(const QList<YaraSourceRecord> &records)
{
    QStringList texts;
    // The form of arg that takes several values accepts strings, so the number goes in by a second
    // call, which fills the %4 still left.
    for (const YaraSourceRecord &r : records)
        texts.append(QStringLiteral("%1|%2|%3|%4").arg(r.source, r.type, r.status).arg(r.column4));
    return texts.join(';');
}

QString answer(bool ok)
{
    return ok ? QStringLiteral("true") : QStringLiteral("false");
}

TEST_F(YaraRulesFeatureTest, CommandsSendTheirArgumentsAndReadTheirAnswers)
{
    using Operation = std::function<QString(vek::core::YaraRulesFeature &)>;
    // One scenario: `reply` is what the fake returns, `answer` the operation's result as text and
    // `warnings` the problem ids expected in the log.
    struct Row
    {
        const char *name;
        const char *command;
        FakeDbpg::Reply reply;
        // Matters to the updateTime rows. There 1999 ms past noon must be sent as noon's seconds
        // plus 1: the fraction is cut off, not rounded up to 2.
        QDateTime now;
        Operation operation;
        QVariantList arguments; // after the instance id
        QString answer;
        QList<quint64> warnings;
    };
    const QDateTime noon(QDate(2024, 1, 15), QTime(12, 0), Qt::UTC);
    // The 9 must not reach the module: the insert rows expect the three texts and nothing for the
    // fourth field.
    const YaraSourceRecord record { "/rules", "local", "enabled", 9 };
    const auto getSources = [](auto &f) { return describe(f.getSources()); };
    // The record and the issues are captured by value because the returned operation outlives this
    // call.
    const auto setIssues = [record](const QVariantList &issues) {
        return [record, issues](auto &f) { return answer(f.setIssues(record, issues)); };
    };
    // QVariantMap orders its keys, so "message" precedes "severity" in the expected JSON although
    // it is written second here. The quotes in the text exercise the escaping.
    const QVariantMap warning { { "severity", "warning" }, { "message", "a \"b\"" } };
    const QVariantMap error { { "severity", "error" }, { "message", "c" } };
    const Row rows[] = {
        { "sources read in row order", "yara.getSourcesQuery",
            FakeDbpg::Reply::rows({ QVariantList { "/r", "local", "enabled", 5 },
                QVariantList { "http://h/r.zip", "http", "disabled", "12" } }),
            noon, getSources, {}, "/r|local|enabled|5;http://h/r.zip|http|disabled|12", {} },
        { "short rows and a fourth column that is no number", "yara.getSourcesQuery",
            FakeDbpg::Reply::rows(
                { QVariantList { "/r", "local" }, QVariantList {}, QVariantList { "/s", "local", "enabled", "many" } }),
            noon, getSources, {}, "/r|local||0;|||0;/s|local|enabled|0", {} },
        { "failing sources query", "yara.getSourcesQuery", FakeDbpg::Reply::failure(-3, "gone"), noon, getSources, {},
            "", { 3276 } },
        { "insert", "yara.insertSourceQuery", FakeDbpg::Reply(), noon,
            [record](auto &f) { return answer(f.insertSource(record)); }, { "/rules", "local", "enabled" }, "true",
            {} },
        { "failing insert", "yara.insertSourceQuery", FakeDbpg::Reply::failure(-1, "no"), noon,
            [record](auto &f) { return answer(f.insertSource(record)); }, { "/rules", "local", "enabled" }, "false",
            { 4205 } },
        { "reset", "yara.resetIssuesQuery", FakeDbpg::Reply(), noon, [](auto &f) { return answer(f.resetIssues()); },
            {}, "true", {} },
        { "failing reset", "yara.resetIssuesQuery", FakeDbpg::Reply::failure(-1, "no"), noon,
            [](auto &f) { return answer(f.resetIssues()); }, {}, "false", { 4210 } },
        { "no issues still sent", "yara.setIssuesQuery", FakeDbpg::Reply(), noon, setIssues({}), { "/rules", "[]" },
            "true", {} },
        { "issues as compact JSON with sorted keys", "yara.setIssuesQuery", FakeDbpg::Reply(), noon,
            setIssues({ warning, error }),
            { "/rules", R"([{"message":"a \"b\"","severity":"warning"},{"message":"c","severity":"error"}])" }, "true",
            {} },
        { "failing issues", "yara.setIssuesQuery", FakeDbpg::Reply::failure(-1, "no"), noon, setIssues({}),
            { "/rules", "[]" }, "false", { 4209 } },
        { "time 1999 ms after a whole second", "yara.updateTimeQuery", FakeDbpg::Reply(), noon.addMSecs(1999),
            [](auto &f) { return answer(f.updateTime("/rules")); }, { "/rules", noon.toMSecsSinceEpoch() / 1000 + 1 },
            "true", {} },
        { "failing time", "yara.updateTimeQuery", FakeDbpg::Reply::failure(-1, "no"), noon,
            [](auto &f) { return answer(f.updateTime("/rules")); }, { "/rules", noon.toMSecsSinceEpoch() / 1000 },
            "false", { 4208 } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fake().reset();
        log->clear();
        // A local copy lets the handler capture the reply by value, and its error text is compared
        // with the log below.
        const FakeDbpg::Reply reply = row.reply;
        fake().setHandler(row.command, [reply](const FakeDbpg::Call &) { return reply; });
        clock.set(row.now);

        EXPECT_EQ(row.operation(*feature), row.answer);

        const QList<FakeDbpg::Call> calls = fake().calls();
        // An assertion, because the lines below index the first call.
        ASSERT_EQ(calls.size(), 1);
        EXPECT_EQ(calls.at(0).command, row.command);
        EXPECT_FALSE(calls.at(0).lowPriority);
        // The instance id leads the arguments, so a row that lists none expects exactly one value,
        // 7.
        QVariantList expected { InstanceId };
        expected += row.arguments;
        EXPECT_EQ(calls.at(0).arguments, expected);
        EXPECT_EQ(problemIds(), row.warnings);
        // A logged warning must also carry the module's own error text, not just the right id.
        for (const auto &record : log->records()) {
            if (record->level >= Log::Warning) {
                EXPECT_EQ(record->category, "core.yaragenerator");
                EXPECT_EQ(vek::test::RecordingOutput::field(*record, "error"), reply.error);
            }
        }
    }
}

// The all-empty record goes in at every start, whether sources exist or the insert fails.
TEST_F(YaraRulesFeatureTest, InitInsertsTheEmptyRecord)
{
    const struct
    {
        const char *name;
        FakeDbpg::Reply insertReply;
        QList<quint64> warnings;
    } rows[] = {
        { "sources exist", FakeDbpg::Reply(), {} },
        { "insert fails", FakeDbpg::Reply::failure(-1, "duplicate"), { 4205 } },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        fake().reset();
        log->clear();
        // A source is reported in both rows, so an insert made only for an empty table would leave
        // the count below at 0.
        fake().setRows("yara.getSourcesQuery", QVariantList { QVariantList { "/r", "local", "enabled", 1 } });
        const FakeDbpg::Reply reply = row.insertReply;
        fake().setHandler("yara.insertSourceQuery", [reply](const FakeDbpg::Call &) { return reply; });
        // A new feature is needed because SetUp already ran init on the fixture's own.
        vek::core::YaraRulesFeature started(&clock);
        // A failing insert may be logged but must not escape from init.
        ASSERT_NO_THROW(started.init(&manager));

        const QList<FakeDbpg::Call> inserts = fake().calls("yara.insertSourceQuery");
        ASSERT_EQ(inserts.size(), 1);
        EXPECT_EQ(inserts.at(0).arguments, (QVariantList { InstanceId, "", "", "" }));
        EXPECT_EQ(problemIds(), row.warnings);
        // Checked in both rows, so a failed insert must not keep the schema version from being
        // stored.
        EXPECT_EQ(fake().storedSchemaVersion("yara"), 60);
    }
}

} // namespace
