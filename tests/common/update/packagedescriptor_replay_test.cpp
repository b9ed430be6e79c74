#include "fuzzinputs.h"
#include "packageinput.h"

#include <gtest/gtest.h>

namespace {

// Every input the fuzzer once failed on, and its seeds, fed to the readers again.
TEST(PackageDescriptorReplayTest, KeptInputsPass)
{
    const auto inputs = vek::test::keptFuzzInputs(
        { QStringLiteral(VEK_PACKAGE_DESCRIPTOR_SEEDS), QStringLiteral(VEK_PACKAGE_DESCRIPTOR_FAILURES) });
    for (const auto &[path, input] : inputs) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_EQ(
            vek::test::checkPackageInput(reinterpret_cast<const uint8_t *>(input.constData()), size_t(input.size()))
                .toStdString(),
            "");
    }
    EXPECT_GE(inputs.size(), 15);
}

} // namespace
