/*
 * Tests how a pool of script evaluators picks one for an expression, turns the script's value into
 * true or false and recovers from scripts that fail or never end. Expressions pass through
 * evaluate(), which has its answer when it returns, so calls do not overlap unless a test starts
 * threads. Pools with a single evaluator make consecutive expressions share an engine, which shows
 * whether one leaves anything behind for the next.
 */
#include "common/workflow/evaluationpool.h"
#include "common/workflow/evaluator.h"
#include "common/workflow/workflowexception.h"

#include "fakes/recordingoutput.h"
#include "waituntil.h"

#include <QList>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vek::test::RecordingOutput;
using vek::workflow::EvaluationInfo;
using vek::workflow::EvaluationPool;

bool evaluate(EvaluationPool &pool, const QString &expression, const QVariantMap &variables = {})
{
    // Starts true, so that a false answer must really have been written.
    EvaluationInfo info { expression, variables, true };
    pool.evaluate(&info);
    return info.result;
}

std::vector<int> evaluationCounts(const EvaluationPool &pool)
{
    std::vector<int> counts;
    for (const auto &evaluator : pool.evaluators())
        counts.push_back(evaluator->evaluationsSinceCollect());
    return counts;
}

TEST(EvaluationPool, EqualCountsChooseTheFirstEvaluator)
{
    EvaluationPool pool;
    ASSERT_EQ(pool.evaluators().size(), 4u);
    EXPECT_TRUE(evaluate(pool, QStringLiteral("1 == 1")));
    EXPECT_TRUE(evaluate(pool, QStringLiteral("'a' == 'a'")));
    // The first call is over before the second begins, so nothing is pending either time and the
    // first evaluator is taken again, although it has already served one expression.
    EXPECT_EQ(evaluationCounts(pool), std::vector<int>({ 2, 0, 0, 0 }));
}

TEST(EvaluationPool, BusyEvaluatorsAreSkipped)
{
    EvaluationPool pool(4, 1500ms);
    // Three scripts that run until the time limit stops them keep evaluators 1 to 3 busy.
    std::vector<std::thread> blockers;
    for (int i = 0; i < 3; ++i)
        blockers.emplace_back([&pool] { evaluate(pool, QStringLiteral("while (true) {}")); });
    // The next expression may be sent only once all three loops are pending, and the 1500 ms limit
    // has to leave time for that and for the check that follows.
    ASSERT_TRUE(vek::test::waitUntil(
        [&pool] {
            const auto &evaluators = pool.evaluators();
            return evaluators[0]->pendingCount() == 1 && evaluators[1]->pendingCount() == 1
                && evaluators[2]->pendingCount() == 1;
        },
        5000));

    EXPECT_TRUE(evaluate(pool, QStringLiteral("2 > 1")));
    EXPECT_EQ(pool.evaluators()[3]->evaluationsSinceCollect(), 1);

    // The threads use the pool by reference, so they must end before it is destroyed.
    for (auto &blocker : blockers)
        blocker.join();
}

TEST(EvaluationPool, VariablesDoNotOutliveTheirEvaluation)
{
    EvaluationPool pool(1);
    EXPECT_TRUE(evaluate(pool, QStringLiteral("x == 'DB'"), { { "x", "DB" } }));
    EXPECT_TRUE(evaluate(pool, QStringLiteral("typeof x === 'undefined'")));
}

TEST(EvaluationPool, VariableNamedLikeABuiltInLeavesTheBuiltIn)
{
    EvaluationPool pool(1);
    EXPECT_TRUE(evaluate(pool, QStringLiteral("Math == 'm' && JSON == 'j'"), { { "Math", "m" }, { "JSON", "j" } }));
    // No variables are passed this time, so both names must mean the built-ins again.
    EXPECT_TRUE(evaluate(pool, QStringLiteral("Math.max(1, 2) == 2 && JSON.stringify(1) == '1'")));
}

// The result is the script's whether the text runs as a script or as a compiled expression. The rows run
// in this order on one engine, so that later ones meet what earlier ones left behind.
TEST(EvaluationPool, ResultIsTheScriptsResult)
{
    struct Row
    {
        const char *name;
        QString expression;
        QVariantMap variables;
        bool result;
    };
    // In the second row, a function compiled for (x, y) and found again by its text alone would
    // bind 'a' to x. "{ a: 0 }" is a block with the value 0 as a script, but a truthy object
    // between parentheses. The name "x, y = (leak = 1)" would set a global if it were pasted into
    // a parameter list.
    const QList<Row> rows = {
        { "two variables", QStringLiteral("y == 'a'"), { { "x", "b" }, { "y", "a" } }, true },
        { "same text, one variable", QStringLiteral("y == 'a'"), { { "y", "a" } }, true },
        { "object literal read as a block", QStringLiteral("{ a: 0 }"), {}, false },
        { "function declaration", QStringLiteral("function f() { return true; }"), {}, false },
        { "statements reading a variable", QStringLiteral("var y = x; y == 'DB'"), { { "x", "DB" } }, true },
        { "last statement decides", QStringLiteral("x == 'DB'; false"), { { "x", "DB" } }, false },
        { "no variable left by a script", QStringLiteral("typeof x === 'undefined'"), {}, true },
        { "variable name carrying code", QStringLiteral("typeof leak === 'undefined'"),
            { { "x, y = (leak = 1)", "v" } }, true },
        { "nothing left by the code", QStringLiteral("typeof leak === 'undefined'"), {}, true },
    };

    EvaluationPool pool(1);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(evaluate(pool, row.expression, row.variables), row.result);
    }
}

TEST(EvaluationPool, EmptyExpressionIsFalse)
{
    EvaluationPool pool(1);
    EXPECT_FALSE(evaluate(pool, QString()));
}

TEST(EvaluationPool, PoolWithoutEvaluatorsRefuses)
{
    EvaluationPool pool(0);
    EvaluationInfo info;
    // No evaluator could serve the call, so it must throw rather than report false.
    EXPECT_THROW(pool.evaluate(&info), vek::workflow::WorkflowException);
}

// Scripts that fail or run too long count as false, are named in a warning, and leave the evaluator
// serving the next expression normally.
TEST(EvaluationPool, BrokenAndEndlessScriptsAreFalseWithAWarning)
{
    struct Row
    {
        const char *name;
        QString expression;
        quint64 warning; // 0: none
    };
    // "1) || (1" is a syntax error by itself but true once wrapped in parentheses. A thrown 'yes'
    // and a returned Error object are truthy as well, so a plain conversion to bool would give the
    // wrong answer.
    const QList<Row> rows = {
        { "syntax error", QStringLiteral("1 +"), 2662 },
        { "throws an error", QStringLiteral("(function () { throw new Error('x'); })()"), 2662 },
        { "throws a truthy value", QStringLiteral("(function () { throw 'yes'; })()"), 2662 },
        { "unknown name", QStringLiteral("noSuchName == 1"), 2662 },
        { "endless loop", QStringLiteral("while (1) {}"), 2661 },
        { "endless loop in an expression", QStringLiteral("(function () { while (1) {} })()"), 2661 },
        { "parses only between parentheses", QStringLiteral("1) || (1"), 2662 },
        { "error object as the value", QStringLiteral("new Error('x')"), 2662 },
    };

    RecordingOutput *recorder = RecordingOutput::install();
    EvaluationPool pool(1, 200ms);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Drops the records of earlier rows, so that the count below belongs to this row alone.
        recorder->clear();
        EXPECT_FALSE(evaluate(pool, row.expression));
        ASSERT_TRUE(recorder->settle());
        const auto records = recorder->recordsWithId(row.warning);
        // Fatal, since front() needs a record.
        ASSERT_EQ(records.size(), 1);
        EXPECT_EQ(records.front()->level, Log::Warning);
        EXPECT_EQ(RecordingOutput::field(*records.front(), QStringLiteral("expression")), row.expression);
        EXPECT_TRUE(evaluate(pool, QStringLiteral("'a' + 'b' == 'ab'")));
    }
}

} // namespace
