#include "packageinput.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {

// Every input the fuzzer once failed on, and its seeds, fed to the readers again.
TEST(PackageDescriptorReplayTest, KeptInputsPass)
{
    int inputs = 0;
    for (const QString &folder :
        { QStringLiteral(VEK_PACKAGE_DESCRIPTOR_SEEDS), QStringLiteral(VEK_PACKAGE_DESCRIPTOR_FAILURES) }) {
        const QDir dir(folder);
        for (const QString &name : dir.entryList(QDir::Files)) {
            SCOPED_TRACE(dir.filePath(name).toStdString());
            QFile file(dir.filePath(name));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            const QByteArray input = file.readAll();
            EXPECT_EQ(
                vek::test::checkPackageInput(reinterpret_cast<const uint8_t *>(input.constData()), size_t(input.size()))
                    .toStdString(),
                "");
            ++inputs;
        }
    }
    EXPECT_GE(inputs, 8);
}

} // namespace
