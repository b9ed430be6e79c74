/*
 * Checks how Skiplist turns a configuration value into its three lookup tables, first by handing
 * values straight to onConfig(), then by writing one through the configuration store with the list
 * added as a listener. Both ways are judged by lookups(), which condenses the three answers for a
 * hash into one line of text.
 */
#include "core/services/skiplist.h"

#include "../../common/rest/settingsfixture.h"
#include "common/base/commonfunctions.h"
#include "common/rest/skiplistvalidator.h"

namespace {

using vek::core::Skiplist;

const QString SkipKey = QStringLiteral("/admin/config/skip");
const QString Upper = QStringLiteral("D41D8CD98F00B204E9800998ECF8427E");
// The same digits as Upper, so the two are separate keys in the JSON but one entry once the list
// has lowered them.
const QString Lower = Upper.toLower();
const QString Other = QStringLiteral("da39a3ee5e6b4b0d3255bfef95601890afd80709");

QVariantMap json(const QString &text)
{
    return vek::jsonToVariantMap(text);
}

// What the three lookups answer for a hash: "-" when absent, else the comment (and the engines).
QString lookups(const Skiplist &list, const QString &hash)
{
    const auto skip = list.skipEntry(hash);
    const auto black = list.blacklistComment(hash);
    const auto white = list.whitelistComment(hash);
    // An entry that is present but empty stays distinct from an absent one: engine e1 without a
    // comment gives "skip=|e1", no entry gives "skip=-". All three texts go into one arg() call,
    // so a "%1" inside a comment would not be replaced.
    return QStringLiteral("skip=%1 black=%2 white=%3")
        .arg(skip ? skip->comment + "|" + skip->engines.join(',') : "-", black.value_or("-"), white.value_or("-"));
}

// Upper and Lower collide on purpose. The parsed map is sorted by key and "D" comes before "d", so
// Lower is taken last and its entry replaces the other whole: engines e3, not e1, e2 and e3.
const QString Full = QStringLiteral(R"({
    "skip": {"%1": {"engines": ["e1", "e2"], "comment": "upper"}, "%2": {"engines": ["e3"], "comment": "lower"}},
    "blacklist": {"%1": {"comment": "black upper"}, "%2": {"comment": "black lower"}},
    "whitelist": {"%3": {"comment": "white"}}})")
                         .arg(Upper, Lower, Other);

TEST(SkiplistTest, DeliveriesRebuildTheTables)
{
    struct Row
    {
        const char *name;
        QString key;
        QString value;
        QString lower; // lookups of Lower
        QString other; // lookups of Other
    };
    // A marker, not a lookup result: the row then expects what was read before its delivery.
    const QString unchanged = QStringLiteral("unchanged");
    const Row rows[] = {
        { "keys differing in case: the last in key order wins", SkipKey, Full,
            "skip=lower|e3 black=black lower white=-", "skip=- black=- white=white" },
        { "missing sections empty their tables", SkipKey,
            QStringLiteral(R"({"blacklist": {"%1": {"comment": "b"}}})").arg(Other), "skip=- black=- white=-",
            "skip=- black=b white=-" },
        { "entry without engines or comment", SkipKey,
            QStringLiteral(R"({"skip": {"%1": {"comment": "c"}, "%2": {"engines": ["e1"]}}})").arg(Lower, Other),
            "skip=c| black=- white=-", "skip=|e1 black=- white=-" },
        { "sections that are not objects count as missing", SkipKey, R"({"skip": [1], "whitelist": "x"})",
            "skip=- black=- white=-", "skip=- black=- white=-" },
        { "another key leaves the tables", QStringLiteral("/admin/config/scan"), QStringLiteral("{}"), unchanged,
            unchanged },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Skiplist list;
        // Fills all three tables first, so that a section missing from the row's value shows
        // whether old entries are cleared.
        list.onConfig(SkipKey, json(Full));
        const QString lowerBefore = lookups(list, Lower);
        const QString otherBefore = lookups(list, Other);
        list.onConfig(row.key, json(row.value));
        EXPECT_EQ(lookups(list, Lower), row.lower == unchanged ? lowerBefore : row.lower);
        EXPECT_EQ(lookups(list, Other), row.other == unchanged ? otherBefore : row.other);
        // Keys are stored in lower case only.
        EXPECT_EQ(lookups(list, Upper), "skip=- black=- white=-");
    }
}

class SkiplistStoreTest : public vek::test::StoreFixture
{
};

TEST_F(SkiplistStoreTest, ValueWrittenToTheStoreReachesTheTables)
{
    store->registerValidator(SkipKey, new vek::rest::SkiplistValidator(store.get()));
    // Gives the key a stored value with three empty sections before the list starts to listen.
    table.setShared(SkipKey, QStringLiteral(R"({"skip": {}, "blacklist": {}, "whitelist": {}})"));
    Skiplist list;
    store->addListener(&list);
    // The key under which the list asks to be told of changes; the write below uses the same one.
    EXPECT_EQ(list.keys(), QStringList { SkipKey });

    QString error;
    // The store refuses a hash listed twice in one letter case only.
    const QString value = QStringLiteral(R"({"skip": {"%1": {"engines": ["e1"], "comment": "upper"},
        "%2": {"engines": ["e3"], "comment": "lower"}}, "blacklist": {}, "whitelist": {"%3": {"comment": "white"}}})")
                              .arg(Upper, Lower, Other);
    ASSERT_TRUE(store->setConfiguration(SkipKey, json(value), "admin", &error)) << error.toStdString();
    // Read without waiting, so the delivery has to be complete when setConfiguration() returns.
    // The result for the colliding hashes is the same as with a direct delivery.
    EXPECT_EQ(lookups(list, Lower), "skip=lower|e3 black=- white=-");
    EXPECT_EQ(lookups(list, Other), "skip=- black=- white=white");
}

} // namespace
