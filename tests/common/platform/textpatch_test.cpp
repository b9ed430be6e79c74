/*
 * Checks the text diff and patch engine that turns a newer text back into an older one. Most tests
 * go through checkRoundTrip(), which follows the whole path: diff, patches, patch text, parsed
 * patches and their application. It is fed random token mixes, edits of JSON documents and broken
 * or paired surrogates. Further tests fix the exact patch text, the errors for malformed input,
 * the search for moved text and the behaviour when the diff runs out of time.
 */
#include "common/base/exception.h"
#include "common/platform/textpatch.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <random>
#include <vector>

inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

using vek::platform::TextPatch;
using Operation = TextPatch::Operation;

// Code points, a lone surrogate counted as one of its own (toUcs4 would make every one U+FFFD).
QList<uint> codePointList(const QString &text)
{
    QList<uint> points;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // The bounds check must come before at(i + 1), since a text may end in a lone high
        // surrogate. The units D83D DE00 become the single entry 1F600, and the extra ++i skips
        // the low half.
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            points << QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            ++i;
        } else {
            points << text.at(i).unicode();
        }
    }
    return points;
}

// Length of the longest common subsequence, counted in code points.
qsizetype lcsLength(const QString &a, const QString &b)
{
    const QList<uint> x = codePointList(a);
    const QList<uint> y = codePointList(b);
    // One row of the usual table is enough: after each code point of x, row[j] is the longest
    // common subsequence of the part of x seen so far and the first j entries of y. Entry 0 stands
    // for the empty prefix and stays 0.
    std::vector<qsizetype> row(size_t(y.size() + 1), 0);
    for (const uint cx : x) {
        qsizetype diagonal = 0;
        for (qsizetype j = 1; j <= y.size(); ++j) {
            // The old value is saved before it is overwritten, because it is the diagonal for the
            // next j. For "ab" and "b", 'a' leaves row[1] at 0 and 'b' then matches, giving
            // diagonal 0 + 1 = 1.
            const qsizetype above = row[size_t(j)];
            row[size_t(j)] = cx == y[j - 1] ? diagonal + 1 : qMax(above, row[size_t(j - 1)]);
            diagonal = above;
        }
    }
    return row[size_t(y.size())];
}

qsizetype codePoints(const QString &text)
{
    return codePointList(text).size();
}

// What every diff and patch between two texts must satisfy; `minimal` adds the check that the
// diff is a shortest edit script.
void checkRoundTrip(const QString &newer, const QString &older, bool minimal)
{
    TextPatch engine;
    // Only an unbounded diff promises a shortest edit script.
    if (minimal)
        engine.setDiffTimeout(0);
    // The diff runs from newer to older, so its patches lead back in time: Delete pieces are text
    // only the newer side has, Insert pieces text only the older side has.
    const QList<TextPatch::Diff> diffs = engine.diff(newer, older);
    ASSERT_EQ(TextPatch::sourceText(diffs), newer);
    ASSERT_EQ(TextPatch::resultText(diffs), older);
    qsizetype edited = 0;
    // No piece starts or ends inside a surrogate pair of the text it spells.
    const auto insidePair = [](const QString &text, qsizetype at) {
        // The positions 0 and text.size() are never inside a pair; testing them first also keeps
        // at - 1 and at within the text.
        return at > 0 && at < text.size() && text.at(at - 1).isHighSurrogate() && text.at(at).isLowSurrogate();
    };
    qsizetype position1 = 0;
    qsizetype position2 = 0;
    for (const TextPatch::Diff &piece : diffs) {
        ASSERT_FALSE(piece.text.isEmpty());
        // Equal and Delete pieces spell the newer text, Equal and Insert pieces the older one.
        // Each position therefore advances only with its own pieces, and an Equal piece is checked
        // on both sides.
        if (piece.operation != Operation::Insert) {
            EXPECT_FALSE(insidePair(newer, position1));
            position1 += piece.text.size();
            EXPECT_FALSE(insidePair(newer, position1));
        }
        if (piece.operation != Operation::Delete) {
            EXPECT_FALSE(insidePair(older, position2));
            position2 += piece.text.size();
            EXPECT_FALSE(insidePair(older, position2));
        }
        if (piece.operation != Operation::Equal)
            edited += codePoints(piece.text);
    }
    if (minimal) {
        // A shortest script deletes and inserts just what lies outside a longest common
        // subsequence. For "abcxdef" and "abcydef" that is 7 + 7 - 2 * 6 = 2. Counting code points
        // makes a surrogate pair one edit, not two.
        EXPECT_EQ(edited, codePoints(newer) + codePoints(older) - 2 * lcsLength(newer, older));
    }

    const QList<TextPatch::Patch> patches = engine.makePatches(diffs);
    const QString text = TextPatch::toText(patches);
    for (const QChar c : text)
        ASSERT_LT(c.unicode(), 0x80) << "patch text is not ASCII";
    const QList<TextPatch::Patch> parsed = TextPatch::fromText(text);
    EXPECT_EQ(parsed, patches);
    // The patches parsed from text are applied, not the ones built above, so anything lost in the
    // text format would show up here.
    const auto [applied, results] = engine.apply(parsed, newer);
    EXPECT_EQ(applied, older);
    // There is one result per patch, and each must have found its place.
    EXPECT_EQ(results, QList<bool>(patches.size(), true));
}

TEST(TextPatch, RandomTextPairsRoundTripThroughTheTextFormat)
{
    // Tokens keep surrogate pairs whole; the mix has everything the encoder must escape, lone surrogates
    // and runs long enough to be found again far away.
    const QStringList tokens { "a", "b", "c", "x", "{", "}", "[", "]", "\"", ":", ",", " ", "\n", "\t", "%", "+", "-",
        "@", "@@", "#", "\\", "é", "ß", "中", "\u00A0", "\uFEFF", "😀", "🙂", "0", "1", QString(QChar(0xD83D)),
        QString(QChar(0xDE00)), QString(QChar(0xDBFF)) + "x", "{\"id\": 17, \"name\": \"Rule 17\"}",
        "\"order\": [1, 2, 3]" };
    // The fixed seed repeats the same texts on every run with the same standard library, so the
    // round number in a failure's trace is enough to find the pair again.
    std::mt19937 random(20240611);
    const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    const auto words = [&](int count) {
        QStringList list;
        for (int i = 0; i < count; ++i)
            list << tokens.at(pick(0, int(tokens.size()) - 1));
        return list;
    };

    for (int round = 0; round < 600; ++round) {
        SCOPED_TRACE(round);
        // Every twentieth round (19, 39 and so on) may use up to 240 tokens. Those rounds also
        // satisfy round % 10 == 9, so a long base is always compared with an unrelated text.
        QStringList base = words(pick(0, round % 20 == 19 ? 240 : 60));
        QStringList other = base;
        if (round % 10 == 9) {
            other = words(pick(0, 60)); // unrelated texts
        } else {
            // Zero edits is a possible draw and leaves both texts equal, which covers the diff
            // without changes.
            for (int edits = pick(0, 6); edits > 0; --edits) {
                const int at = pick(0, int(other.size()));
                // at may equal the list's size, meaning the end. The span is then 0, so delete and
                // replace do nothing, while insert still appends.
                const int span = qMin(pick(1, 8), int(other.size()) - at);
                switch (pick(0, 2)) {
                case 0: // insert
                    for (const QString &word : words(pick(1, 8)))
                        other.insert(at, word);
                    break;
                case 1: // delete
                    // The same index is removed each time because the following tokens move down
                    // into it.
                    for (int i = 0; i < span; ++i)
                        other.removeAt(at);
                    break;
                default: // replace
                    for (int i = 0; i < span; ++i)
                        other[at + i] = words(1).first();
                }
            }
        }
        for (const bool minimal : { true, false }) {
            // Each pair is checked in both directions, so every insertion is also tested as a
            // deletion. A lone high surrogate next to a lone low one joins into a real pair here,
            // so pairs can also arise or break at token borders.
            checkRoundTrip(base.join(QString()), other.join(QString()), minimal);
            checkRoundTrip(other.join(QString()), base.join(QString()), minimal);
        }
    }
}

QString compact(const QVariantMap &document)
{
    // QJsonObject keeps its keys sorted, so equal documents give equal strings and a diff shows
    // only real changes.
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(document)).toJson(QJsonDocument::Compact));
}

QVariantMap policyDocument()
{
    QVariantList rules;
    QVariantList order;
    // Ids run from 1 to 40 in both "items" and "order", so list index 5 is rule 6. Neighbouring
    // rules differ in only a few characters, which gives the diff many similar places to confuse.
    for (int id = 1; id <= 40; ++id) {
        rules << QVariantMap { { "id", id }, { "active", true }, { "mutable", id > 3 },
            { "name", QStringLiteral("Rule %1").arg(id) }, { "workflow_id", id % 4 + 1 },
            { "last_modified", 1700000000000LL + id },
            { "option_values", QVariantMap { { "ds.filescan.advanced_setting.level", id % 3 } } } };
        order << id;
    }
    return { { "schema-version", 13 }, { "config-serial", 4 },
        { "config",
            QVariantMap { { "policy.rule.rule", QVariantMap { { "items", rules }, { "order", order } } },
                { "settings.general", QVariantMap { { "values", QVariantMap { { "level", 2 } } } } } } } };
}

// Edits an administrator makes, applied to the stored document; each becomes one history row.
TEST(TextPatch, RealDocumentEditsRoundTrip)
{
    using Edit = std::function<void(QVariantMap &)>;
    const auto editRule = [](int index, const std::function<void(QVariantMap &)> &change) {
        // Captured by value, because the returned function runs after editRule() and its arguments
        // are gone.
        return [index, change](QVariantMap &document) {
            // toMap() and toList() return copies. A change to the item is lost unless each level
            // is written back into the one above it, from the inside out.
            QVariantMap config = document["config"].toMap();
            QVariantMap list = config["policy.rule.rule"].toMap();
            QVariantList items = list["items"].toList();
            QVariantMap item = items[index].toMap();
            change(item);
            items[index] = item;
            list["items"] = items;
            config["policy.rule.rule"] = list;
            document["config"] = config;
        };
    };
    const struct
    {
        const char *name;
        Edit edit;
        int maxPatchLength; // a local change stays a local patch
    } rows[] = {
        { "rename", editRule(5, [](QVariantMap &item) { item["name"] = "Règle « cinq » 😀 100%"; }), 300 },
        { "option",
            editRule(20,
                [](QVariantMap &item) {
                    item["option_values"] = QVariantMap { { "x", true } };
                }),
            400 },
        { "page value",
            [](QVariantMap &document) {
                QVariantMap config = document["config"].toMap();
                config["settings.general"] = QVariantMap { { "values", QVariantMap { { "level", 5 } } } };
                document["config"] = config;
            },
            200 },
        { "delete item",
            [](QVariantMap &document) {
                QVariantMap config = document["config"].toMap();
                QVariantMap list = config["policy.rule.rule"].toMap();
                QVariantList items = list["items"].toList();
                // Removes rule 13 from "items" only. The way back must insert the whole rule
                // again, hence the larger limit of this row.
                items.removeAt(12);
                list["items"] = items;
                config["policy.rule.rule"] = list;
                document["config"] = config;
            },
            800 },
        { "serial", [](QVariantMap &document) { document["config-serial"] = 5; }, 120 },
    };

    const QString previous = compact(policyDocument());
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Every row starts from a fresh document, so the edits do not add up.
        QVariantMap changed = policyDocument();
        row.edit(changed);
        const QString current = compact(changed);
        // An edit that changed nothing, for example through a wrong key, would pass all the checks
        // below with an empty patch.
        ASSERT_NE(current, previous);
        // Without the minimal flag the subsequence table is skipped; its cost is the product of
        // both text lengths.
        checkRoundTrip(current, previous, false);

        TextPatch engine;
        const QString text = TextPatch::toText(engine.makePatches(engine.diff(current, previous)));
        EXPECT_LT(text.size(), row.maxPatchLength) << text.toStdString();
    }
}

// Deleting an early item of an orderable list changes the document twice, far apart: the item leaves
// "items" and its id leaves "order" near the end. The history row must stay the size of the change, and
// the diff must be done well within its time bound (past it the rest would be replaced whole).
TEST(TextPatch, DistantEditsInALargeDocumentStaySmall)
{
    // The stored form of a policy of 2,800 rules, written directly: building it through JSON costs more
    // than the diff.
    QStringList rules;
    QStringList order;
    for (int id = 1; id <= 2800; ++id) {
        QString options;
        // Each rule gets eight of the forty options, starting at id % 5: rule 10 has 0, 5, 10 up
        // to 35. Rules whose ids differ by a multiple of five share their option names, so similar
        // text recurs all over the document.
        for (int i = id % 5; i < 40; i += 5)
            options
                += QStringLiteral("%1\"option%2\":\"value %2 of %3\"").arg(options.isEmpty() ? "" : ",").arg(i).arg(id);
        rules << QStringLiteral("{\"active\":true,\"description\":\"Generated rule %1\",\"id\":%1,"
                                "\"last_modified\":%2,\"name\":\"Rule %1\",\"option_values\":{%3}}")
                     .arg(id)
                     .arg(1700000000000LL + id)
                     .arg(options);
        order << QString::number(id);
    }
    // The lambda reads both lists by reference, so the second call, after the removals, yields the
    // changed document.
    const auto document = [&] {
        return QStringLiteral(
            "{\"config\":{\"policy.rule.rule\":{\"items\":[%1],\"order\":[%2]}},\"schema-version\":13}")
            .arg(rules.join(','), order.join(','));
    };
    const QString before = document();
    // Guards the purpose of the test: a shorter document would no longer put the time bound under
    // load.
    ASSERT_GT(before.size(), 1000000);
    // Index 9 is rule 10. Its length must be taken before the removal, as the size limit below is
    // measured against it.
    const qsizetype ruleSize = rules.at(9).size();
    rules.removeAt(9);
    order.removeAt(9);
    const QString after = document();

    TextPatch engine;
    engine.setDiffTimeout(0.5);
    const QList<TextPatch::Diff> diffs = engine.diff(after, before);
    ASSERT_EQ(TextPatch::sourceText(diffs), after);
    ASSERT_EQ(TextPatch::resultText(diffs), before);
    const QString text = TextPatch::toText(engine.makePatches(diffs));
    // The patch has to carry the removed rule once. Escaping makes it longer, since each quotation
    // mark becomes the three characters %22, and the rest of the allowance covers headers, context
    // and the id in "order". Replacing everything between the two edits would go far beyond it.
    EXPECT_LT(text.size(), 2 * ruleSize + 200);
    EXPECT_EQ(engine.apply(TextPatch::fromText(text), after).first, before);
}

TEST(TextPatch, LoneSurrogatesSurviveTheTextFormat)
{
    const QString high = QString(QChar(0xD800));
    const QString low = QString(QChar(0xDFFF));
    const struct
    {
        const char *name;
        QString newer;
        QString older;
    } rows[] = {
        { "inserted high", "ab", "a" + high + "b" },
        { "inserted low", "ab", "a" + low + "b" },
        { "reversed pair", "x", low + high + "x" },
        { "replaced by a pair", "a" + high + "b", "a😀b" },
        { "pair losing its low half", "a😀b", "a" + QString(QChar(0xD83D)) + "b" },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        checkRoundTrip(row.newer, row.older, true);
        checkRoundTrip(row.older, row.newer, false);
    }
    // Three bytes of a surrogate code point read back as that unit.
    const QList<TextPatch::Patch> parsed = TextPatch::fromText("@@ -0,0 +1 @@\n+%ED%A0%80\n");
    ASSERT_EQ(parsed.size(), 1);
    // The bytes ED A0 80 carry the bits D, 20 and 00 (hex): D000 + (20 << 6) = D800. Strict UTF-8
    // forbids this sequence, but the patch format needs it to keep a lone surrogate.
    EXPECT_EQ(parsed.first().diffs.first().text, high);
}

QString singleInsertText(const QString &piece)
{
    TextPatch::Patch patch;
    patch.diffs = { { Operation::Insert, piece } };
    // The length counts UTF-16 units, not code points or encoded bytes: "😀" is 2 units here,
    // though it is written as twelve characters. It must match the piece, because fromText()
    // compares header and body.
    patch.length2 = piece.size();
    return TextPatch::toText({ patch });
}

TEST(TextPatch, PercentEncoding)
{
    const struct
    {
        const char *name;
        QString piece;
        QString line;
    } rows[] = {
        { "letters and digits", "Abz09", "+Abz09" },
        { "kept punctuation", " !#$&'()*+,-./:;=?@_~", "+ !#$&'()*+,-./:;=?@_~" },
        { "percent", "100%", "+100%25" },
        { "line break and tab", "a\nb\tc\r", "+a%0Ab%09c%0D" },
        { "JSON punctuation", "{\"k\":[1]}", "+%7B%22k%22:%5B1%5D%7D" },
        { "backslash and caret", "\\^|`<>", "+%5C%5E%7C%60%3C%3E" },
        { "latin", "é", "+%C3%A9" },
        { "CJK", "中", "+%E4%B8%AD" },
        { "surrogate pair", "😀", "+%F0%9F%98%80" },
        { "no-break space and BOM", "\u00A0\uFEFF", "+%C2%A0%EF%BB%BF" },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QString text = singleInsertText(row.piece);
        // The line is inserted by the last arg() call because it can hold sequences such as %25,
        // which a later call would take for a place marker. A length of 1 is left out of the
        // header, so "+1,1" becomes "+1".
        EXPECT_EQ(text,
            QStringLiteral("@@ -0,0 +1,%1 @@\n%2\n")
                .arg(row.piece.size())
                .arg(row.line)
                .replace(QStringLiteral("+1,1 @@"), QStringLiteral("+1 @@")));
        const QList<TextPatch::Patch> parsed = TextPatch::fromText(text);
        ASSERT_EQ(parsed.size(), 1);
        EXPECT_EQ(parsed.first().diffs.first().text, row.piece);
    }
    // Lower-case escapes, as other writers produce them, read the same.
    EXPECT_EQ(TextPatch::fromText("@@ -0,0 +1,2 @@\n+%c3%a9%7b\n").first().diffs.first().text, "é{");
}

TEST(TextPatch, HunkHeaders)
{
    const struct
    {
        qsizetype start1, length1, start2, length2;
        const char *header;
    } rows[] = {
        { 0, 0, 0, 3, "@@ -0,0 +1,3 @@" },
        { 4, 1, 4, 1, "@@ -5 +5 @@" },
        { 10, 12, 11, 15, "@@ -11,12 +12,15 @@" },
        { 7, 2, 6, 0, "@@ -8,2 +6,0 @@" },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.header);
        TextPatch::Patch patch;
        patch.start1 = row.start1;
        patch.length1 = row.length1;
        patch.start2 = row.start2;
        patch.length2 = row.length2;
        // Builds a body that fits the header: the shared length becomes Equal text and the surplus
        // of either side a Delete or Insert. Lengths 12 and 15 give 12 equal and 3 inserted
        // characters; 2 and 0 give only 2 deleted ones. The conditions avoid empty pieces.
        const qsizetype common = qMin(row.length1, row.length2);
        if (common > 0)
            patch.diffs << TextPatch::Diff { Operation::Equal, QString(common, 'e') };
        if (row.length1 > common)
            patch.diffs << TextPatch::Diff { Operation::Delete, QString(row.length1 - common, 'd') };
        if (row.length2 > common)
            patch.diffs << TextPatch::Diff { Operation::Insert, QString(row.length2 - common, 'i') };
        const QString text = TextPatch::toText({ patch });
        EXPECT_EQ(text.section('\n', 0, 0), row.header);
        // Reading back must undo both special cases: "6,0" returns to start 6, while "8,2" returns
        // to 7.
        EXPECT_EQ(TextPatch::fromText(text), QList<TextPatch::Patch> { patch });
    }
}

TEST(TextPatch, MalformedTextIsRefused)
{
    const struct
    {
        const char *name;
        const char *text;
        const char *message;
    } rows[] = {
        { "header without blank", "@@ -1 +1@@\n a\n", "Invalid patch string: @@ -1 +1@@" },
        { "body before header", "+a\n", "Invalid patch string: +a" },
        { "unknown sign", "@@ -1 +1 @@\n*a\n", "Invalid patch mode '*' in: *a" },
        { "bad escape", "@@ -0,0 +1 @@\n+%G1\n", "Illegal escape in patch text: +%G1" },
        { "cut escape", "@@ -0,0 +1 @@\n+%4\n", "Illegal escape in patch text: +%4" },
        { "invalid UTF-8", "@@ -0,0 +1 @@\n+%FF\n", "Illegal escape in patch text: +%FF" },
        { "overlong UTF-8", "@@ -0,0 +1 @@\n+%C0%80\n", "Illegal escape in patch text: +%C0%80" },
        { "cut UTF-8", "@@ -0,0 +1 @@\n+%E4%B8\n", "Illegal escape in patch text: +%E4%B8" },
        { "length mismatch", "@@ -1,3 +1,3 @@\n ab\n", "Patch text does not match its header: @@ -1,3 +1,3 @@" },
        { "negative start", "@@ -0,2 +1,2 @@\n ab\n", "Invalid patch string: @@ -0,2 +1,2 @@" },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        try {
            TextPatch::fromText(QString::fromUtf8(row.text));
            // A non-fatal failure, so the remaining rows are still tried.
            ADD_FAILURE() << "accepted";
        } catch (const vek::Exception &e) {
            EXPECT_EQ(e.message(), QString::fromUtf8(row.message));
        }
    }
}

TEST(TextPatch, ApplyFindsMovedTextAndSkipsMissingText)
{
    TextPatch engine;
    const QString newer = "alpha beta gamma delta epsilon zeta eta theta";
    const QString older = "alpha BETA gamma delta epsilon zeta ETA theta";
    const QList<TextPatch::Patch> patches = engine.makePatches(engine.diff(newer, older));
    // The two edits are far enough apart to stay separate hunks; with a single hunk the partial
    // application below could not be observed.
    ASSERT_EQ(patches.size(), 2);

    // The added prefix moves all the text by 7 characters, so both hunks must be searched for away
    // from their recorded positions.
    const auto [moved, movedResults] = engine.apply(patches, "prefix " + newer);
    EXPECT_EQ(moved, "prefix " + older);
    EXPECT_EQ(movedResults, (QList<bool> { true, true }));

    // The first hunk's text is gone; the second still lands.
    const auto [partial, partialResults] = engine.apply(patches, "alpha gamma delta epsilon zeta eta theta");
    // Dropping "beta " also moves the later text 5 characters to the left. A failed first hunk
    // must therefore neither stop the second nor keep it from being found at its new place.
    EXPECT_EQ(partial, "alpha gamma delta epsilon zeta ETA theta");
    EXPECT_EQ(partialResults, (QList<bool> { false, true }));
}

TEST(TextPatch, SmallestEditsAndExhaustedTime)
{
    TextPatch engine;
    EXPECT_EQ(engine.diff("abcxdef", "abcydef"),
        (QList<TextPatch::Diff> { { Operation::Equal, "abc" }, { Operation::Delete, "x" }, { Operation::Insert, "y" },
            { Operation::Equal, "def" } }));
    EXPECT_TRUE(engine.diff("", "").isEmpty());
    // A diff that consists only of equal text gives no hunk at all, not one without changes.
    EXPECT_TRUE(engine.makePatches(engine.diff("same", "same")).isEmpty());

    // Out of time the remaining span is replaced whole: still a correct diff.
    engine.setDiffTimeout(1e-12);
    QString a, b;
    for (int i = 0; i < 2000; ++i) {
        // The letters repeat every 7 characters in one text and every 5 in the other, so they
        // agree on the first five and then drift apart, leaving a long span to compare when the
        // time is up. Only the spelled texts and the patched result are checked, since the shape
        // of such a diff depends on where it stopped.
        a += QChar('a' + i % 7);
        b += QChar('a' + i % 5);
    }
    const QList<TextPatch::Diff> diffs = engine.diff(a, b);
    EXPECT_EQ(TextPatch::sourceText(diffs), a);
    EXPECT_EQ(TextPatch::resultText(diffs), b);
    EXPECT_EQ(engine.apply(engine.makePatches(diffs), a).first, b);
}

} // namespace

// Pairs that share their high surrogate: the common start and end must not cut between the halves.
TEST(TextPatch, CommonStartAndEndKeepSurrogatePairsWhole)
{
    // The two characters are D83D DE00 and D83D DE01. Compared unit by unit, "a😀b" and "a😁b" agree
    // up to and including D83D, so the common start has to step back by one unit to end before the
    // pair.
    const QString grin = QStringLiteral("😀");
    const QString beam = QStringLiteral("😁");
    checkRoundTrip("a" + grin + "b", "a" + beam + "b", true);
    checkRoundTrip(grin + "x", beam + "x", true);
    checkRoundTrip("x" + grin, "x" + beam, true);
    // Here the common start and the common end compete for the same text. The shortest script
    // inserts only the middle character: 2 + 3 - 2 * 2 = 1 edit.
    checkRoundTrip(grin + grin, grin + beam + grin, true);
}
