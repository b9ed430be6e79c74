/*
 * Checks how SchemaConfigUpgrader takes a document from its "schema-version" to a target by
 * running one step after another. The scripted steps append their names to a "steps" list inside
 * the document, so a test can read the path taken from the result alone. Walks that cannot go on
 * are expected to end in a vek::Exception, whose message is compared word for word. The last test
 * covers versionsEqual(), the tolerant comparison of two versions, on its own.
 */
#include "common/base/exception.h"
#include "common/schemaconfig/schemaconfigupgrader.h"
#include "schematestutil.h"
#include "waituntil.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <limits>
#include <memory>

namespace {

using vek::schemaconfig::SchemaConfigUpgrader;
using Upgrader = SchemaConfigUpgrader::Upgrader;
using EmptyUpgrader = SchemaConfigUpgrader::EmptyUpgrader;

// Leaves a trace of every step it takes in "steps" and can write a "schema-version" of its own.
class TracingUpgrader : public Upgrader
{
public:
    // An invalid ownVersion, the default, means that the step writes no "schema-version" itself.
    TracingUpgrader(double from, double to, const QString &name, QVariant ownVersion = QVariant())
        : m_from(from)
        , m_to(to)
        , m_name(name)
        , m_ownVersion(std::move(ownVersion))
    {
    }
    double fromVersion() const override { return m_from; }
    double toVersion() const override { return m_to; }
    QVariantMap upgrade(QVariantMap &&document) override
    {
        QVariantMap result = std::move(document);
        // value() returns a copy, so the extended list has to be put back. A document without
        // "steps" starts with an empty list.
        result.insert("steps", result.value("steps").toStringList() << m_name);
        if (m_ownVersion.isValid())
            result.insert("schema-version", m_ownVersion);
        return result;
    }

private:
    double m_from;
    double m_to;
    QString m_name;
    QVariant m_ownVersion;
};

class ThrowingUpgrader : public Upgrader
{
public:
    double fromVersion() const override { return 6; }
    double toVersion() const override { return 7; }
    QVariantMap upgrade(QVariantMap &&) override { throw vek::Exception("step failed"); }
};

// 5 -> 5.1 -> 5.2 -> 6 -> 13, with a second step from 5.1 that must never be used.
std::unique_ptr<SchemaConfigUpgrader> chain()
{
    // The order of the list matters: "5.1-5.2" stands before "shadowed", and both start at 5.1.
    // "0-5" comes last, so a walk from 0 finds its step only if the whole list is searched, not
    // just what follows the current step.
    return std::make_unique<SchemaConfigUpgrader>(
        QList<Upgrader *> { new TracingUpgrader(5, 5.1, "5-5.1"), new TracingUpgrader(5.1, 5.2, "5.1-5.2"),
            new TracingUpgrader(5.1, 9, "shadowed"), new TracingUpgrader(5.2, 6, "5.2-6", 42),
            new TracingUpgrader(6, 13, "6-13"), new TracingUpgrader(0, 5, "0-5") });
}

// An invalid version leaves the key out altogether. "config" is the content that no step touches.
QVariantMap document(const QVariant &version)
{
    QVariantMap map { { "config", QVariantMap { { "k", 1 } } } };
    if (version.isValid())
        map.insert("schema-version", version);
    return map;
}

TEST(SchemaConfigUpgrader, WalksTheChainToTheTarget)
{
    const struct
    {
        const char *name;
        // A QVariant, so that rows can give the version as a double, an integer, a text or not at
        // all.
        QVariant version;
        double target;
        QStringList steps;
    } rows[] = {
        { "at target, nothing to do", 13.0, 13, {} },
        { "from 5 to 6", 5.0, 6, { "5-5.1", "5.1-5.2", "5.2-6" } },
        { "from 5.1 to 6, first of two steps from 5.1", 5.1, 6, { "5.1-5.2", "5.2-6" } },
        { "from 5 to 13", 5, 13, { "5-5.1", "5.1-5.2", "5.2-6", "6-13" } },
        { "within the tolerance of 5", 5.000000000000001, 6, { "5-5.1", "5.1-5.2", "5.2-6" } },
        { "missing version starts at 0", QVariant(), 5.1, { "0-5", "5-5.1" } },
        { "text version", "5.2", 6, { "5.2-6" } },
    };
    const auto upgrader = chain();
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QVariantMap input = document(row.version);
        const QVariantMap output = upgrader->upgrade(row.target, input);
        EXPECT_EQ(output.value("steps").toStringList(), row.steps);
        // Without a step to run, the whole map has to come back equal, not just its version.
        if (row.steps.isEmpty()) {
            EXPECT_EQ(output, input);
        } else {
            // The chain's version wins over one a step wrote itself.
            EXPECT_EQ(output.value("schema-version").typeId(), QMetaType::Double);
            // An exact comparison works here because each target is the same literal as the end
            // version of the last step. For target 6 the step "5.2-6" wrote 42, and 6 is still
            // expected.
            EXPECT_EQ(output.value("schema-version").toDouble(), row.target);
        }
        EXPECT_EQ(output.value("config"), input.value("config"));
        EXPECT_EQ(input, document(row.version)); // the caller's map is untouched
    }
}

TEST(SchemaConfigUpgrader, RefusesWhenNoStepLeadsOn)
{
    // A step is found by its start version, not by the range it spans: 5.05 lies inside 5 to 5.1
    // but matches neither end. A document at 14 with target 13 is not taken back either, and is
    // reported like a gap.
    const struct
    {
        const char *name;
        QVariant version;
        double target;
        const char *message;
    } rows[] = {
        { "between steps", 5.05, 6, "No upgrader available for version 5.05" },
        { "newer than the target", 14, 13, "No upgrader available for version 14" },
        { "past the last step", 13, 14, "No upgrader available for version 13" },
    };
    const auto upgrader = chain();
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        try {
            upgrader->upgrade(row.target, document(row.version));
            ADD_FAILURE() << "upgraded";
        } catch (const vek::Exception &e) {
            EXPECT_EQ(e.message(), row.message);
        }
    }

    // Without any steps, a document already at the target still passes. One without a version
    // counts as 0 and has nowhere to go.
    SchemaConfigUpgrader empty({});
    EXPECT_EQ(empty.upgrade(13, document(13.0)), document(13.0));
    try {
        empty.upgrade(13, document(QVariant()));
        ADD_FAILURE() << "upgraded";
    } catch (const vek::Exception &e) {
        EXPECT_EQ(e.message(), "No upgrader available for version 0");
    }
}

TEST(SchemaConfigUpgrader, StepFailuresAndStuckStepsEndTheWalk)
{
    // The walk gets from 5 to 6 before the second step throws. The step's own message must come
    // out unchanged.
    SchemaConfigUpgrader throwing({ new EmptyUpgrader(5, 6), new ThrowingUpgrader });
    try {
        throwing.upgrade(7, document(5));
        ADD_FAILURE() << "upgraded";
    } catch (const vek::Exception &e) {
        EXPECT_EQ(e.message(), "step failed");
    }

    // A step that does not move forward would repeat for ever.
    SchemaConfigUpgrader stuck({ new EmptyUpgrader(5, 5), new EmptyUpgrader(6, 5.5) });
    // From 5 the step ends where it began, from 6 it goes back to 5.5. Both count as not
    // advancing, and the message names the start version, "5" or "6".
    for (const double start : { 5.0, 6.0 }) {
        vek::test::runWithDeadline("an upgrade with a step that does not advance", [&] {
            try {
                stuck.upgrade(7, document(start));
                ADD_FAILURE() << "upgraded";
            } catch (const vek::Exception &e) {
                EXPECT_EQ(
                    e.message(), QStringLiteral("Upgrader for version %1 does not advance the version").arg(start));
            }
        });
    }
}

TEST(SchemaConfigUpgrader, EmptyUpgraderOnlyMovesTheVersion)
{
    SchemaConfigUpgrader upgrader({ new EmptyUpgrader(12, 12.5), new EmptyUpgrader(12.5, 13) });
    // The input holds the integer 12. Only the version may differ afterwards, as the steps change
    // nothing else.
    QVariantMap expected = document(12);
    expected.insert("schema-version", 13.0);
    EXPECT_EQ(upgrader.upgrade(13, document(12)), expected);
}

TEST(SchemaConfigUpgrader, FuzzyVersionEquality)
{
    const double tiny = std::numeric_limits<double>::denorm_min();
    // The tolerance is relative to the size of the numbers: 2 and 2.0000000000002 differ by 1e-13
    // of their value and are equal, as are 1e15 and 1e15 + 100, while 1e-11 is too much. Zero
    // therefore equals only zero, however small the other number is.
    const struct
    {
        const char *name;
        double a;
        double b;
        bool equal;
    } rows[] = {
        { "same", 13, 13, true },
        { "zero and zero", 0, 0, true },
        { "zero and negative zero", 0.0, -0.0, true },
        { "zero and the smallest number", 0, tiny, false },
        { "zero and 1e-300", 0, 1e-300, false },
        { "relative 1e-13", 2, 2.0000000000002, true },
        { "2.0000000000001 is 2", 2.0000000000001, 2, true },
        { "relative 1e-11", 2, 2.00000000002, false },
        { "5.1 and 5.2", 5.1, 5.2, false },
        { "large", 1e15, 1e15 + 100, true },
        { "opposite signs", 1, -1, false },
        { "not a number", std::numeric_limits<double>::quiet_NaN(), 1, false },
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(SchemaConfigUpgrader::versionsEqual(row.a, row.b), row.equal);
        // Swapping the sides must not matter, although a relative comparison could take its scale
        // from one of them.
        EXPECT_EQ(SchemaConfigUpgrader::versionsEqual(row.b, row.a), row.equal);
    }
}

} // namespace
