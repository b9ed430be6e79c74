/*
 * Checks that a LoggerException handled through its QException base keeps its dynamic type and
 * message, both when cloned and when raise() throws it again, and that what() yields the message
 * as UTF-8, tried with a non-ASCII letter.
 */
#include "common/log/loggerexception.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(LoggerExceptionTest, CloneAndRaiseKeepTheTypeAndMessage)
{
    const Log::LoggerException original(QStringLiteral("Can't open stdout for writing, error: \u00e9"));
    std::unique_ptr<QException> copy(original.clone());
    ASSERT_NE(dynamic_cast<Log::LoggerException *>(copy.get()), nullptr);
    EXPECT_EQ(static_cast<Log::LoggerException &>(*copy).message(), original.message());

    try {
        copy->raise();
        ADD_FAILURE() << "raise() returned";
    } catch (const Log::LoggerException &e) {
        EXPECT_EQ(e.message(), original.message());
        EXPECT_EQ(QString::fromUtf8(e.what()), original.message());
    }
}

} // namespace
