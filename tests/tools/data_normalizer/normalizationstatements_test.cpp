/*
 * Runs the SQL texts built by the tools functions on a live PostgreSQL server and checks which
 * backslash escapes get rewritten. One cluster serves the whole suite; tests that store rows
 * truncate scan.file first and then fill it. Fixed texts with known results stand beside generated
 * ones, where the rewrite is held against a simpler pattern and against the condition that selects
 * rows. The rule behind the expected values is that an odd run of backslashes before a targeted
 * escape gains one backslash, while an even run stays.
 */
#include "tools/data_normalizer/normalizationstatements.h"

#include "pgcluster.h"
#include "tempdir.h"

#include <QSqlError>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <memory>
#include <random>

using namespace vek;

// The statements run by the real PostgreSQL 15, whose regular-expression rules decide the outcome.
class NormalizationStatementsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        dir = std::make_unique<test::TempDir>();
        cluster = std::make_unique<test::PgCluster>(dir->filePath(QStringLiteral("pg")), QStringLiteral("tester"),
                                                    QStringLiteral("pw"));
        cluster->init();
        cluster->start();
        cluster->exec(QStringLiteral("CREATE SCHEMA scan; CREATE SCHEMA warehouse;"
                                     "CREATE TABLE scan.file(request_id bigint, instance_id int, filetype_details text);"
                                     "CREATE TABLE warehouse.control_refresh(instance_id int, last_request_id bigint);"));
    }
    static void TearDownTestSuite()
    {
        cluster.reset();
        dir.reset();
    }

    // Runs the statement for one instance; returns the number of rows it rewrote.
    static int normalize(qlonglong instanceId, qlonglong lastRequestId)
    {
        QSqlQuery query(cluster->database());
        EXPECT_TRUE(query.prepare(tools::normalizeStatement()));
        // Bound by position: the placeholder for the request id comes first in the statement. The
        // limit itself is excluded, so 0 covers rows with ids from 1.
        query.addBindValue(lastRequestId);
        query.addBindValue(instanceId);
        EXPECT_TRUE(query.exec()) << query.lastError().text().toStdString();
        // An UPDATE counts the rows that its WHERE clause selects, so 0 means that no row was
        // considered to need the rewrite.
        return query.numRowsAffected();
    }

    // Texts made of escape-like pieces, each behind a run of up to maxRun backslashes.
    static QStringList generatedTexts(int count, int maxRun)
    {
        // Complete high and low surrogates stand beside near misses such as ud8 or ud7ff. A run
        // may be empty, so pieces can also join: ud83 followed by d gives a full high surrogate
        // with no backslash between.
        const char *const pieces[] = {"ud83d", "uD8AB", "ud9ff", "ude00", "uDC0F", "udfff", "u0000", "U0000",
                                      "x",     "X41",   "u",     "ud8",   "ud83",  "udc0",  "u00e9", "ud7ff",
                                      "a",     " ",     "see ",  "d",     "0",     "uu",    "xd"};
        // The fixed seed repeats the same texts on each run with the same standard library, so a
        // failing text can be found again.
        std::mt19937 random(20261213);
        std::uniform_int_distribution<int> pieceCount(1, 6);
        std::uniform_int_distribution<int> runLength(0, maxRun);
        std::uniform_int_distribution<int> pieceIndex(0, int(std::size(pieces)) - 1);
        QStringList texts;
        for (int i = 0; i < count; ++i) {
            QString text;
            for (int n = pieceCount(random); n > 0; --n)
                text += QString(runLength(random), QLatin1Char('\\')) + QLatin1String(pieces[pieceIndex(random)]);
            texts.append(text);
        }
        return texts;
    }

    // Stores the texts as rows of one instance, request ids counting from 1.
    static void insertTexts(int instanceId, const QStringList &texts)
    {
        QSqlDatabase db = cluster->database();
        db.transaction();
        QSqlQuery insert(db);
        // The instance id is the same for the whole batch and goes into the SQL text; the two
        // placeholders take the lists below in the order ids, then texts.
        insert.prepare(QStringLiteral("INSERT INTO scan.file VALUES (?, %1, ?)").arg(instanceId));
        QVariantList ids;
        QVariantList values;
        for (int i = 0; i < texts.size(); ++i) {
            ids.append(i + 1);
            values.append(texts.at(i));
        }
        insert.addBindValue(ids);
        insert.addBindValue(values);
        // execBatch pairs the lists by position. A failed ASSERT leaves only this helper, not the
        // calling test, so the callers also compare the number of rows they read back.
        ASSERT_TRUE(insert.execBatch()) << insert.lastError().text().toStdString();
        ASSERT_TRUE(db.commit());
    }

    static std::unique_ptr<test::TempDir> dir;
    static std::unique_ptr<test::PgCluster> cluster;
};

std::unique_ptr<test::TempDir> NormalizationStatementsTest::dir;
std::unique_ptr<test::PgCluster> NormalizationStatementsTest::cluster;

TEST_F(NormalizationStatementsTest, StatementWording)
{
    const QString select = tools::selectInstancesStatement();
    EXPECT_EQ(select.size(), 208);
    EXPECT_TRUE(select.startsWith(QStringLiteral("SELECT instance_id, last_request_id ")));
    EXPECT_TRUE(select.endsWith(QStringLiteral(" ORDER BY instance_id;")));
    const QString update = tools::normalizeStatement();
    EXPECT_TRUE(update.startsWith(QStringLiteral("UPDATE scan.file ")));
    EXPECT_TRUE(update.contains(QStringLiteral(" WHERE request_id > ? ")));
    // Exactly two values are bound: the placeholders outside the quoted patterns.
    int placeholders = 0;
    bool quoted = false;
    for (const QChar ch : update) {
        // Question marks inside the quotes belong to the regular expressions. Every quote flips
        // the state, and a doubled quote flips it twice, which leaves it as it was.
        quoted ^= ch == QLatin1Char('\'');
        placeholders += !quoted && ch == QLatin1Char('?');
    }
    EXPECT_EQ(placeholders, 2);
    // Ties the condition tested on its own further down to the one the UPDATE uses.
    EXPECT_TRUE(update.endsWith(tools::changeCondition() + QLatin1Char(';')));
}

TEST_F(NormalizationStatementsTest, RewritesOnlyTheEscapesItTargets)
{
    struct Row
    {
        const char *name;
        const char *before;
        const char *after;
    };
    // The texts are as stored: every backslash below is one backslash in the column.
    const Row rows[] = {
        {"lone high surrogate", R"(a\ud83dz)", R"(a\\ud83dz)"},
        {"lone high in capitals", R"(a\uD83Dz)", R"(a\\uD83Dz)"},
        {"lone low surrogate", R"(a\ude00z)", R"(a\\ude00z)"},
        {"valid pair untouched", R"(a\ud83d\ude00z)", R"(a\ud83d\ude00z)"},
        {"u0000", R"(a\u0000z)", R"(a\\u0000z)"},
        {"U0000 in capitals", R"(a\U0000z)", R"(a\\U0000z)"},
        {"x escape", R"(a\x41z)", R"(a\\x41z)"},
        {"X escape", R"(a\X41z)", R"(a\\X41z)"},
        {"two backslashes are already literal", R"(a\\x41z)", R"(a\\x41z)"},
        {"three backslashes", R"(a\\\x41z)", R"(a\\\\x41z)"},
        {"four backslashes", R"(a\\\\x41z)", R"(a\\\\x41z)"},
        {"several in one text", R"(\x00 and \ude01 and \\u0000)", R"(\\x00 and \\ude01 and \\u0000)"},
        {"other escapes untouched", R"(tab\t quote\" uni\u00e9)", R"(tab\t quote\" uni\u00e9)"},
        {"escaped backslash before a high, then a low", R"(a\\ud83d\ude00z)", R"(a\\ud83d\\ude00z)"},
        {"high look-alike without a backslash, then a low", R"(see ud83d\ude00)", R"(see ud83d\\ude00)"},
        {"high, then a low behind three backslashes", R"(\ud83d\\\ude00)", R"(\\ud83d\\\\ude00)"},
        {"escape at the very start", R"(\x41)", R"(\\x41)"},
        {"escapes back to back", R"(\x\x)", R"(\\x\\x)"},
        {"pair followed by a lone high", R"(\ud83d\ude00\ud83e)", R"(\ud83d\ude00\\ud83e)"},
        {"nothing to rewrite", "plain text", "plain text"},
    };
    cluster->exec(QStringLiteral("TRUNCATE scan.file"));
    int request = 0;
    for (const Row &row : rows) {
        QSqlQuery insert(cluster->database());
        insert.prepare(QStringLiteral("INSERT INTO scan.file VALUES (?, 1, ?)"));
        insert.addBindValue(++request);
        insert.addBindValue(QString::fromUtf8(row.before));
        ASSERT_TRUE(insert.exec());
    }
    // Five of the 20 rows stay as they are: the valid pair, the runs of two and of four
    // backslashes, the other escapes and the plain text.
    EXPECT_EQ(normalize(1, 0), 15);

    const auto stored = cluster->query(QStringLiteral("SELECT filetype_details FROM scan.file ORDER BY request_id"));
    ASSERT_EQ(stored.size(), int(std::size(rows)));
    for (int i = 0; i < stored.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(stored[i].value(0).toString(), QString::fromUtf8(rows[i].after));
    }
    // Normalized data holds nothing the statement matches.
    EXPECT_EQ(normalize(1, 0), 0);
}

TEST_F(NormalizationStatementsTest, TouchesOnlyNewerRowsOfTheInstance)
{
    cluster->exec(QStringLiteral("TRUNCATE scan.file;"
                                 "INSERT INTO scan.file VALUES (10, 1, '\\x41'), (11, 1, '\\x41'), (11, 2, '\\x41');"));
    // The limit is exclusive: with 10, request 10 stays and request 11 of instance 1 is rewritten,
    // while request 11 of instance 2 stays because of its instance. The sorted result therefore
    // holds one, two and one backslashes.
    EXPECT_EQ(normalize(1, 10), 1);
    const auto stored = cluster->query(
        QStringLiteral("SELECT request_id, instance_id, filetype_details FROM scan.file ORDER BY instance_id, request_id"));
    ASSERT_EQ(stored.size(), 3);
    EXPECT_EQ(stored[0].value(2).toString(), QStringLiteral("\\x41"));
    EXPECT_EQ(stored[1].value(2).toString(), QStringLiteral("\\\\x41"));
    EXPECT_EQ(stored[2].value(2).toString(), QStringLiteral("\\x41"));
}

// The built statement against the plain pattern it mends, on generated texts. The mend may differ only where a
// run of two or more backslashes occurs: an even run is kept as literal text (and cannot introduce a surrogate
// pair), an odd run gains one backslash instead of being cut to two.
TEST_F(NormalizationStatementsTest, AgreesWithThePlainPatternOutsideLongRuns)
{
    const QString plainPattern = QStringLiteral(
        "(?<![\\\\]ud[89ab][0-9a-f]{2})[\\\\]+(?=ud[c-f][0-9a-f]{2})|[\\\\]+(?=ud[89ab][0-9a-f]{2}(?![\\\\]ud[c-f][0-9a-f]{2}))"
        "|[\\\\]+(?=u0000|x)");
    const int textCount = 3000;
    const QStringList texts = generatedTexts(textCount, 2);
    // generated keeps the original texts, because normalize overwrites them in scan.file; the join
    // on request_id later brings both together.
    cluster->exec(QStringLiteral("TRUNCATE scan.file; DROP TABLE IF EXISTS generated;"
                                 "CREATE TABLE generated(request_id bigint, text text)"));
    insertTexts(3, texts);
    QSqlDatabase db = cluster->database();
    cluster->exec(QStringLiteral("INSERT INTO generated SELECT request_id, filetype_details FROM scan.file"));
    normalize(3, 0);

    QSqlQuery compare(db);
    compare.setForwardOnly(true);
    // Four backslashes reach the server as the replacement, and REGEXP_REPLACE reads each two as
    // one, so a matched run becomes exactly two: \x turns into \\x, and \\\x would be cut to \\x
    // as well.
    ASSERT_TRUE(compare.exec(QStringLiteral("SELECT g.text, REGEXP_REPLACE(g.text, '%1', '\\\\\\\\', 'gi'), "
                                            "f.filetype_details FROM generated g JOIN scan.file f USING (request_id) "
                                            "ORDER BY request_id")
                                 .arg(plainPattern)))
        << compare.lastError().text().toStdString();
    int compared = 0;
    int strict = 0;
    int differing = 0;
    while (compare.next()) {
        ++compared;
        const QString text = compare.value(0).toString();
        const QString plain = compare.value(1).toString();
        const QString built = compare.value(2).toString();
        // The literal is two backslashes. Texts without such a run must agree exactly; in the
        // others a difference is allowed and only counted.
        if (!text.contains(QLatin1String("\\\\"))) {
            ++strict;
            EXPECT_EQ(built.toStdString(), plain.toStdString()) << "text: " << text.toStdString();
        } else {
            differing += built != plain;
        }
    }
    EXPECT_EQ(compared, textCount);
    // The generator must exercise both sides of the rule.
    EXPECT_GT(strict, textCount / 4);
    EXPECT_GT(differing, 0);
    // What the built statement leaves holds nothing it would rewrite again.
    EXPECT_EQ(normalize(3, 0), 0);
    cluster->exec(QStringLiteral("DROP TABLE generated"));
}

// The statement decides which rows to rewrite without running the rewrite; it must pick exactly the rows whose
// text the rewrite changes, or a row would be left unnormalized (or rewritten for nothing).
TEST_F(NormalizationStatementsTest, ChangeConditionHoldsExactlyWhereTheRewriteChanges)
{
    struct Case
    {
        const char *name;
        const char *text;
        bool changes;
    };
    // Every backslash below is one backslash in the column.
    const Case cases[] = {
        {"pair", R"(\ud83d\ude00)", false},
        {"pairs back to back", R"(\ud83d\ude00\ud83d\ude00)", false},
        {"pair in capitals", R"(\uD83D\uDE00)", false},
        {"pair behind three backslashes", R"(a\\\ud83d\ude00)", false},
        {"pair, then a lone high", R"(\ud83d\ude00\ud83e)", true},
        {"lone high before a pair", R"(\ud83d\ud83d\ude00)", true},
        {"low behind three backslashes after a high", R"(\ud83d\\\ude00)", true},
        {"high behind two backslashes, then a low", R"(\\ud83d\ude00)", true},
        {"low missing its last digit", R"(\ud83d\ude0)", true},
        {"pair, then an x escape", R"(\ud83d\ude00\x)", true},
        {"already normalized", R"(\\ud83d \\x1b \\u0000)", false},
        {"U0000 in capitals", R"(\U0000)", true},
        {"other u escape and a path", R"(caf\u00e9 C:\\Program Files\\bin)", false},
    };
    QStringList texts;
    for (const Case &c : cases)
        texts.append(QString::fromUtf8(c.text));
    // Runs of up to three backslashes add the odd run longer than one, which the other generated
    // test leaves out.
    texts += generatedTexts(3000, 3);
    cluster->exec(QStringLiteral("TRUNCATE scan.file"));
    insertTexts(4, texts);

    QSqlQuery compare(cluster->database());
    compare.setForwardOnly(true);
    // The condition is put in as a selected column, so the server evaluates it beside the actual
    // rewrite of the same text. The flag g replaces every match and i ignores case; one call of
    // arg with three values keeps the inserted text from being searched for placeholders again.
    ASSERT_TRUE(compare.exec(QStringLiteral("SELECT filetype_details, %1, "
                                            "REGEXP_REPLACE(filetype_details::TEXT, '%2', '%3', 'gi') <> filetype_details "
                                            "FROM scan.file WHERE instance_id = 4 ORDER BY request_id")
                                 .arg(tools::changeCondition(), tools::escapePattern(), tools::escapeReplacement())))
        << compare.lastError().text().toStdString();
    int row = 0;
    int changing = 0;
    while (compare.next()) {
        const QString text = compare.value(0).toString();
        const bool decided = compare.value(1).toBool();
        const bool rewritten = compare.value(2).toBool();
        // Rows come back in insertion order, so the first 13 are the named cases; the generated
        // rows behind them are checked only for agreement between condition and rewrite.
        if (row < int(std::size(cases))) {
            SCOPED_TRACE(cases[row].name);
            EXPECT_EQ(rewritten, cases[row].changes);
        }
        EXPECT_EQ(decided, rewritten) << "text: " << text.toStdString();
        changing += rewritten;
        ++row;
    }
    EXPECT_EQ(row, texts.size());
    // The generator must exercise both outcomes.
    EXPECT_GT(changing, texts.size() / 4);
    // With 3013 texts the count has to lie strictly between 753 and 2259, so neither outcome can
    // become rare unnoticed.
    EXPECT_LT(changing, texts.size() * 3 / 4);
}
