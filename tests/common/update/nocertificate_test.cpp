#include "common/update/descriptorparser.h"
#include "common/update/packagedescriptor.h"
#include "packagefixture.h"
#include "updatetestutil.h"

namespace {

using vek::test::TestPackage;
using vek::test::thrownBy;

class NoCertificateTest : public vek::test::UpdateTest
{
};

// This program has no ":/update/certificate.pem": every verifying load fails, each after one ERROR line.
TEST_F(NoCertificateTest, EveryVerifiedDescriptorFailsWithOneErrorLine)
{
    const QString first = TestPackage().writeDescriptor(tmp.filePath("a"), {}, TestPackage::Signing::Signed);
    const QString second = TestPackage().writeDescriptor(tmp.filePath("b"), {}, TestPackage::Signing::Unsigned);
    EXPECT_EQ(thrownBy([&] { vek::update::DescriptorParser { first, false }; }), "Error opening cert key");
    EXPECT_EQ(thrownBy([&] { vek::update::DescriptorParser { second, false }; }), "Error opening cert key");

    ASSERT_TRUE(log->settle());
    const QList<Log::log_info_ptr> errors = log->recordsWithId(852);
    ASSERT_EQ(errors.size(), 2);
    for (const Log::log_info_ptr &error : errors) {
        EXPECT_EQ(error->level, Log::Error);
        EXPECT_EQ(error->category, QStringLiteral("common.update"));
        EXPECT_EQ(error->message, QStringLiteral("Could not open cert file"));
        EXPECT_EQ(error->params, (Log::LogParams { { "key", ":/update/certificate.pem" } }));
    }
    EXPECT_EQ(log->count(), 2);
}

TEST_F(NoCertificateTest, SkippedCheckNeedsNoCertificate)
{
    vek::update::PackageDescriptor descriptor(
        TestPackage().writeDescriptor(tmp.path(), {}, TestPackage::Signing::Unsigned), true);
    descriptor.parse();
    EXPECT_EQ(descriptor.engineId(), QStringLiteral("eng_1_linux"));
    ASSERT_TRUE(log->settle());
    EXPECT_FALSE(log->contains(852));
}

} // namespace
