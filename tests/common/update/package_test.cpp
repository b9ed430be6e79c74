#include "common/update/package.h"
#include "updatetestutil.h"

#include <QVariant>

namespace {

using namespace vek::update;
using vek::test::describe;
using vek::test::RecordingOutput;

const QVariantList FullRow { "eng_1_linux", "2.1", "Eng", "av", "eng_1_linux_a1B2c3", "eng.zip", 3,
    quint64(1765700000123), 1 };

QVariantList withCell(QVariantList row, int cell, const QVariant &value)
{
    row[cell] = value;
    return row;
}

using PackageRecordTest = vek::test::UpdateTest;

TEST_F(PackageRecordTest, BuildsFromRow)
{
    struct Row
    {
        const char *name;
        QVariantList cells;
        const char *expected;
    };
    const Row rows[] = {
        { "full row", FullRow,
            "eng_1_linux|Eng|av|2.1|eng_1_linux_a1B2c3/eng.zip|eng_1_linux_a1B2c3/packagedescriptor.yml|3|"
            "1765700000123|eng_1_linux_a1B2c3|true" },
        { "archive named, no generated cell", FullRow.mid(0, 8),
            "eng_1_linux|Eng|av|2.1|eng_1_linux_a1B2c3/eng.zip|eng_1_linux_a1B2c3/packagedescriptor.yml|3|"
            "1765700000123|eng_1_linux_a1B2c3|false" },
        { "generated cell false as text", withCell(FullRow, 8, "FALSE"),
            "eng_1_linux|Eng|av|2.1|eng_1_linux_a1B2c3/eng.zip|eng_1_linux_a1B2c3/packagedescriptor.yml|3|"
            "1765700000123|eng_1_linux_a1B2c3|false" },
        { "empty archive name", withCell(FullRow, 5, ""),
            "eng_1_linux|Eng|av|2.1|eng_1_linux_a1B2c3/|eng_1_linux_a1B2c3/packagedescriptor.yml|3|"
            "1765700000123|eng_1_linux_a1B2c3|true" },
        { "cells that do not convert",
            QVariantList { "eng_1_linux", QVariantList { 1 }, "Eng", "av", "f", "a.zip", "three", "soon", false },
            "eng_1_linux|Eng|av||f/a.zip|f/packagedescriptor.yml|0|0|f|false" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(describe(packageFromRow(row.cells)), QString::fromUtf8(row.expected));
    }
}

TEST_F(PackageRecordTest, LogsTheRecord)
{
    packageFromRow(FullRow);
    ASSERT_TRUE(log->settle());
    const auto records = log->recordsWithId(927);
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0]->level, Log::Debug);
    EXPECT_EQ(records[0]->category, "common.update");
    EXPECT_EQ(records[0]->message, "Read out package package from database");
    EXPECT_EQ(RecordingOutput::fieldsText(*records[0]),
        "engineId=eng_1_linux|name=Eng|type=av|version=2.1|state=3|dTime=1765700000123|"
        "arcPath=eng_1_linux_a1B2c3/eng.zip|descPath=eng_1_linux_a1B2c3/packagedescriptor.yml|"
        "folder=eng_1_linux_a1B2c3|generated=true");
}

TEST_F(PackageRecordTest, CopyIsIndependent)
{
    const Package original = packageFromRow(FullRow);
    const QString before = describe(original);
    Package copy = original;
    copy.engineId = "other";
    copy.state = PackageState::Disabled;
    copy.generated = false;
    EXPECT_EQ(describe(original), before);
    EXPECT_NE(describe(copy), before);
}

} // namespace
