/*
 * Tests how a JSON workflow definition becomes a WorkflowConfiguration, through create() for an
 * object already parsed and through load() for a file. object() and parseError() feed definitions
 * to create(), while writeFile() and a temporary directory serve the load() tests. Equal content
 * gives back one shared configuration, even from different loaders, so the later tests compare
 * pointers as well as values. The pointers stay in use after the temporary loader that returned
 * them is gone, and no test deletes one. A new test that depends on a fresh configuration
 * therefore needs content that no other test uses.
 */
#include "common/base/exception.h"
#include "common/workflow/workflowconfiguration.h"
#include "common/workflow/workflowconfigurationloader.h"

#include "tempdir.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

using vek::workflow::WorkflowConfiguration;
using vek::workflow::WorkflowConfigurationLoader;

// Checks with EXPECT because ASSERT cannot be used in a function that returns a value. Bad JSON
// thus marks the test as failed, shows the text, and goes on with an empty object.
QJsonObject object(const char *json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(json), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << json;
    return document.object();
}

// Turns the outcome into text that a table can compare. The marker returned when nothing is thrown
// equals none of the expected messages, so a definition that loads by mistake fails the
// comparison.
QString parseError(const char *json)
{
    try {
        WorkflowConfigurationLoader().create(object(json));
    } catch (const vek::Exception &e) {
        return e.message();
    }
    return QStringLiteral("<no exception>");
}

// A failed ASSERT leaves this helper only, so the calling test goes on. Truncate lets a test
// replace a file it wrote before, and the QFile destructor flushes and closes, so the content can
// be read once this returns.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

TEST(WorkflowConfigurationLoader, CreateReadsTriggersAndBlocks)
{
    // The raw string needs the ~ delimiter because the url contains )" and would end a plain R"(
    // literal there. Inside it \\d is JSON escaping, so the url that is read is /admin/item/(\d+).
    WorkflowConfiguration *configuration = WorkflowConfigurationLoader().create(object(R"~({
        "triggers": {"rest": {"method": "POST", "url": "/admin/item/(\\d+)", "restricted": false}, "internal": "EV"},
        "blocks": {
            "start": {"type": "ValidateSession",
                      "transition": {"default": "b", "error": "e", "%x% == 1": "c", "%a% > 2": 7},
                      "options": {"list": [1, 2], "map": {"k": "v"}, "ref": "&var"}},
            "b": {"type": "Empty", "transition": {}}
        }})~"));

    // create() is given no path, so the name is a fixed word; load() uses the path instead.
    EXPECT_EQ(configuration->name(), QStringLiteral("workflow"));
    EXPECT_EQ(configuration->method(), QStringLiteral("POST"));
    EXPECT_EQ(configuration->url(), QStringLiteral("/admin/item/(\\d+)"));
    EXPECT_FALSE(configuration->restricted());
    EXPECT_EQ(configuration->internalTrigger(), QStringLiteral("EV"));
    // The url is taken as a regular expression and anchored at both ends.
    EXPECT_EQ(configuration->urlPattern().pattern(), QStringLiteral("^/admin/item/(\\d+)$"));
    // Keys come sorted, not in document order. This is an ASSERT because the lines below
    // dereference the blocks they look up.
    ASSERT_EQ(configuration->blocks().keys(), QStringList({ "b", "start" }));

    const vek::workflow::BlockConfig *start = configuration->block(QStringLiteral("start"));
    EXPECT_EQ(start->type, QStringLiteral("ValidateSession"));
    // "default" and "error" are taken out of the transition object into fields of their own, so
    // two of its four entries are left in transitions.
    EXPECT_EQ(start->defaultTarget, QStringLiteral("b"));
    EXPECT_EQ(start->errorTarget, QStringLiteral("e"));
    // Expressions in key order; a target that is not a string reads as empty.
    const QMap<QString, QString> transitions { { "%a% > 2", "" }, { "%x% == 1", "c" } };
    EXPECT_EQ(start->transitions, transitions);
    EXPECT_EQ(start->options.value("list").toList(), QVariantList({ 1, 2 }));
    EXPECT_EQ(start->options.value("map").toMap().value("k").toString(), QStringLiteral("v"));
    // A reference stays plain text here; loading does not replace it with a variable's value.
    EXPECT_EQ(start->options.value("ref").toString(), QStringLiteral("&var"));
    // A block may leave out "options" and gets an empty map, whereas a missing "type" or
    // "transition" throws.
    EXPECT_TRUE(configuration->block(QStringLiteral("b"))->options.isEmpty());
}

// Unlike a bad "triggers" or "blocks", a missing or mistyped "rest" does not throw; its fields
// take their defaults. The default for restricted is true, and the text "false" is not a boolean,
// so it leaves the workflow restricted.
TEST(WorkflowConfigurationLoader, TriggersWithoutUsableRestMember)
{
    struct Row
    {
        const char *name;
        const char *json;
        bool restricted;
    };
    const Row rows[] = {
        { "empty triggers", R"~({"triggers": {}, "blocks": {}})~", true },
        { "rest is a string", R"~({"triggers": {"rest": "GET /x"}, "blocks": {"a": {"type": "t", "transition": {}}}})~",
            true },
        { "restricted as text", R"~({"triggers": {"rest": {"restricted": "false"}}, "blocks": {}})~", true },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        WorkflowConfiguration *configuration = WorkflowConfigurationLoader().create(object(row.json));
        EXPECT_TRUE(configuration->url().isEmpty());
        EXPECT_TRUE(configuration->internalTrigger().isEmpty());
        EXPECT_EQ(configuration->restricted(), row.restricted);
        EXPECT_EQ(configuration->urlPattern().pattern(), QStringLiteral("^$"));
        // The empty path does fit "^$", so it is the missing method that has to make these calls
        // return false.
        for (int method = 0; method < 5; ++method)
            EXPECT_FALSE(configuration->matchesRestTrigger(method, ""));
    }
}

// Each row has a single defect, so the expected message does not depend on the order in which the
// loader checks things. The message names the key at fault but not the block it belongs to.
TEST(WorkflowConfigurationLoader, MalformedDefinitionsThrow)
{
    struct Row
    {
        const char *json;
        const char *message;
    };
    const Row rows[] = {
        { R"~({"blocks": {}})~", "Missing key in object; key='triggers'" },
        { R"~({"triggers": [], "blocks": {}})~", "'triggers' is not an object" },
        { R"~({"triggers": {}})~", "Missing key in object; key='blocks'" },
        { R"~({"triggers": {}, "blocks": 3})~", "'blocks' is not an object" },
        { R"~({"triggers": {}, "blocks": {"start": 1}})~", "'start' is not an object" },
        { R"~({"triggers": {}, "blocks": {"start": {"transition": {}}}})~", "Missing key in object; key='type'" },
        { R"~({"triggers": {}, "blocks": {"start": {"type": 5, "transition": {}}}})~", "'type' is not a string" },
        { R"~({"triggers": {}, "blocks": {"start": {"type": "Empty"}}})~", "Missing key in object; key='transition'" },
        { R"~({"triggers": {}, "blocks": {"start": {"type": "Empty", "transition": "x"}}})~",
            "'transition' is not an object" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.json);
        EXPECT_EQ(parseError(row.json), QString::fromLatin1(row.message));
    }
}

// Equal content is shared between loaders, so a failed parse must leave no entry behind. If it
// did, the second call would return a configuration and parseError() would give its marker text.
TEST(WorkflowConfigurationLoader, FailedParseIsNotCached)
{
    const char *json = R"~({"triggers": {}, "blocks": {"start": {"type": "Empty"}}})~";
    EXPECT_EQ(parseError(json), QStringLiteral("Missing key in object; key='transition'"));
    EXPECT_EQ(parseError(json), QStringLiteral("Missing key in object; key='transition'"));
}

TEST(WorkflowConfigurationLoader, MatchesRestTrigger)
{
    WorkflowConfiguration *configuration = WorkflowConfigurationLoader().create(
        object(R"~({"triggers": {"rest": {"method": "DELETE", "url": "/admin/export"}}, "blocks": {}})~"));
    // Methods are passed as numbers, and 3 is the one that fits "DELETE".
    EXPECT_TRUE(configuration->matchesRestTrigger(3, "/admin/export"));
    // The next two calls add text after and before the url, one for each anchor of the pattern.
    EXPECT_FALSE(configuration->matchesRestTrigger(3, "/admin/export/1"));
    EXPECT_FALSE(configuration->matchesRestTrigger(3, "x/admin/export"));
    // 5 and -1 fit no method and must give false like the wrong ones, not fail in the lookup.
    for (int method : { 0, 1, 2, 4, 5, -1 })
        EXPECT_FALSE(configuration->matchesRestTrigger(method, "/admin/export")) << method;

    // Method names are case-sensitive: "get" does not count as "GET", which number 0 matches
    // below.
    WorkflowConfiguration *lower = WorkflowConfigurationLoader().create(
        object(R"~({"triggers": {"rest": {"method": "get", "url": "/x"}}, "blocks": {}})~"));
    EXPECT_FALSE(lower->matchesRestTrigger(0, "/x"));

    WorkflowConfiguration *utf8 = WorkflowConfigurationLoader().create(
        object(R"~({"triggers": {"rest": {"method": "GET", "url": "/f/\u00e9+"}}, "blocks": {}})~"));
    EXPECT_TRUE(utf8->matchesRestTrigger(0, "/f/\xc3\xa9\xc3\xa9"));
}

// Plain-text URLs are compared without the pattern engine; the outcome must be the pattern's own.
TEST(WorkflowConfigurationLoader, PlainTextUrlsMatchAsTheirPattern)
{
    // "/x.y" looks like plain text, but its dot matches any character, so "/xzy" has to match and
    // an exact comparison would be wrong.
    const QStringList triggers { QStringLiteral("/admin/export"), QString(), QStringLiteral("/a b/\u00e9-%20"),
        QStringLiteral("/admin/page/(\\w+)"), QStringLiteral("/x.y") };
    // In a pattern $ also matches before one final newline. "/admin/export\n" therefore matches
    // "/admin/export" while "/admin/export\n\n" does not, and a plain comparison has to give the
    // same results.
    const char *const requests[] = { "/admin/export", "/admin/export\n", "/admin/export\n\n", "/admin/exportx",
        "/admin/expor", "/admin/export/", "/ADMIN/export", "\n/admin/export", "", "\n", "/a b/\xc3\xa9-%20",
        "/a b/e-%20", "/admin/page/abc", "/x.y", "/xzy", "/x.y\n" };
    for (const QString &trigger : triggers) {
        QJsonObject rest { { QStringLiteral("method"), QStringLiteral("GET") }, { QStringLiteral("url"), trigger } };
        QJsonObject definition { { QStringLiteral("triggers"), QJsonObject { { QStringLiteral("rest"), rest } } },
            { QStringLiteral("blocks"), QJsonObject() } };
        WorkflowConfiguration *configuration = WorkflowConfigurationLoader().create(definition);
        // The expected result comes from a pattern built here, independent of the configuration
        // under test.
        const QRegularExpression pattern(QStringLiteral("^%1$").arg(trigger));
        for (const char *request : requests) {
            // Percent-encoding keeps newlines and non-ASCII bytes readable in a failure message.
            SCOPED_TRACE(trigger.toStdString() + " <- " + QByteArray(request).toPercentEncoding().toStdString());
            EXPECT_EQ(configuration->matchesRestTrigger(0, request),
                pattern.match(QString::fromUtf8(request)).hasMatch());
        }
    }
}

TEST(WorkflowConfigurationLoader, IdenticalContentSharesOneConfiguration)
{
    vek::test::TempDir dir;
    const QByteArray content = R"~({"triggers": {"internal": "SHARED"}, "blocks": {}})~";
    const QString first = dir.filePath(QStringLiteral("a.workflow"));
    const QString second = dir.filePath(QStringLiteral("b.workflow"));
    writeFile(first, content);
    writeFile(second, content);

    WorkflowConfigurationLoader one;
    WorkflowConfigurationLoader two;
    WorkflowConfiguration *fromOne = one.load(first);
    // Must be checked before the second load, which renames the shared object: the name is the
    // path of the latest load, so a holder of the pointer sees it change.
    EXPECT_EQ(fromOne->name(), first);
    EXPECT_EQ(two.load(second), fromOne);
    EXPECT_EQ(fromOne->name(), second);
    // create() gets only the parsed object, without path or file bytes, and still finds the shared
    // configuration.
    EXPECT_EQ(WorkflowConfigurationLoader().create(QJsonDocument::fromJson(content).object()), fromOne);
}

// A loader remembers what it read for a path, so a later change to the file goes unnoticed until a
// new loader is used. The two contents differ, so sharing by content cannot hide a second read.
TEST(WorkflowConfigurationLoader, FileIsReadOncePerLoaderAndPath)
{
    vek::test::TempDir dir;
    const QString path = dir.filePath(QStringLiteral("w.workflow"));
    writeFile(path, R"~({"triggers": {"internal": "FIRST-READ"}, "blocks": {}})~");
    WorkflowConfigurationLoader loader;
    WorkflowConfiguration *first = loader.load(path);
    writeFile(path, R"~({"triggers": {"internal": "SECOND-READ"}, "blocks": {}})~");
    EXPECT_EQ(loader.load(path), first);
    EXPECT_EQ(loader.load(path)->internalTrigger(), QStringLiteral("FIRST-READ"));
    EXPECT_EQ(WorkflowConfigurationLoader().load(path)->internalTrigger(), QStringLiteral("SECOND-READ"));
}

TEST(WorkflowConfigurationLoader, FileErrors)
{
    vek::test::TempDir dir;
    const QString missing = dir.filePath(QStringLiteral("missing.workflow"));
    const QString broken = dir.filePath(QStringLiteral("broken.workflow"));
    const QString array = dir.filePath(QStringLiteral("array.workflow"));
    // The object is cut off after its first key, which gives the "unterminated object" text
    // expected below.
    writeFile(broken, "{\"triggers\": ");
    writeFile(array, "[1, 2]");

    struct Row
    {
        QString path;
        QString message;
    };
    // The first two messages name the path, but the one for a wrong root does not. The
    // two-argument arg() fills both places in one pass, so a % in the path is not taken for a
    // placeholder.
    const Row rows[] = {
        { missing, QStringLiteral("Can't open workflow configuration file; path='%1'").arg(missing) },
        { broken,
            QStringLiteral("Can't parse workflow configuration file; error='%1', path='%2'")
                .arg(QStringLiteral("unterminated object"), broken) },
        { array, QStringLiteral("Json root is not an object") },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path.toStdString());
        try {
            WorkflowConfigurationLoader().load(row.path);
            // The comparison sits in the catch block, so without this line a load that returned
            // normally would pass.
            ADD_FAILURE() << "no exception";
        } catch (const vek::Exception &e) {
            EXPECT_EQ(e.message(), row.message);
        }
    }
}

} // namespace
