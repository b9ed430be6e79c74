#include "channelframes.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {

// Every input the fuzzer once failed on, and its seeds, decoded again in one piece and in chunks.
TEST(ChannelFramesReplayTest, KeptInputsDecodeTheSameInAnyChunking)
{
    int inputs = 0;
    for (const QString &folder :
        { QStringLiteral(VEK_CHANNEL_FRAMES_SEEDS), QStringLiteral(VEK_CHANNEL_FRAMES_FAILURES) }) {
        const QDir dir(folder);
        for (const QString &name : dir.entryList(QDir::Files)) {
            SCOPED_TRACE(dir.filePath(name).toStdString());
            QFile file(dir.filePath(name));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            const QByteArray input = file.readAll();
            EXPECT_EQ(vek::test::checkChannelFrames(
                          reinterpret_cast<const uint8_t *>(input.constData()), size_t(input.size()))
                          .toStdString(),
                std::string());
            ++inputs;
        }
    }
    EXPECT_GE(inputs, 10);
}

} // namespace
