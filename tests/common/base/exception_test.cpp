/*
 * Pins down what the exception classes store, what survives copying and throwing, and which
 * handlers catch them. The tests share no state, so they can run in any order. The clone() and
 * raise() tests hold that both drop the subclass, whereas a bare rethrow keeps the original
 * object.
 */
#include "common/base/exception.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace vek;

TEST(Exception, CodeDefaultsToZeroAndWhatHoldsMessage)
{
    const Exception e(QStringLiteral("disk full"));
    EXPECT_EQ(e.code(), 0);
    EXPECT_EQ(e.message(), QStringLiteral("disk full"));
    EXPECT_STREQ(e.what(), "disk full");
    EXPECT_EQ(Exception(QStringLiteral("x"), 7).code(), 7);
}

TEST(Exception, SkipProcessingIsEmpty)
{
    const SkipProcessingException e;
    EXPECT_TRUE(e.message().isEmpty());
    EXPECT_EQ(e.code(), 0);
    ASSERT_NE(e.what(), nullptr);
    EXPECT_STREQ(e.what(), "");
}

TEST(Exception, RestExceptionCarriesStatusAndReply)
{
    const RestException e(503, QStringLiteral("busy"));
    EXPECT_EQ(e.statusCode(), 503);
    EXPECT_EQ(e.replyMessage(), QStringLiteral("busy"));
    EXPECT_EQ(e.message(), QStringLiteral("busy"));
    EXPECT_EQ(e.code(), 0);
}

TEST(Exception, CloneOfSubclassIsPlainException)
{
    const RestException rest(503, QStringLiteral("no capacity"));
    std::unique_ptr<Exception> copy(rest.clone());
    EXPECT_EQ(copy->message(), QStringLiteral("no capacity"));
    EXPECT_EQ(copy->code(), 0);
    // The cast gives null because the copy's dynamic type is no longer RestException, so the 503
    // cannot be recovered from it.
    EXPECT_EQ(dynamic_cast<RestException *>(copy.get()), nullptr);
}

TEST(Exception, RaiseThrowsPlainException)
{
    const RestException rest(400, QStringLiteral("unknown"));
    bool caughtAsRest = false;
    bool caughtAsBase = false;
    try {
        // Handlers are tried in order, so the derived one stands first and would win if the
        // subclass survived. A raise() that returned normally would leave caughtAsBase false and
        // fail the last check.
        rest.raise();
    } catch (const RestException &) {
        caughtAsRest = true;
    } catch (const Exception &e) {
        caughtAsBase = e.message() == QStringLiteral("unknown");
    }
    EXPECT_FALSE(caughtAsRest);
    EXPECT_TRUE(caughtAsBase);
}

TEST(Exception, WhatStaysValidAcrossRethrow)
{
    const char *text = nullptr;
    try {
        try {
            throw UnknownKeyException(QStringLiteral("Unknown keys in config: a"), {QStringLiteral("a")});
        } catch (const Exception &e) {
            text = e.what();
            throw;
        }
    } catch (const UnknownKeyException &e) {
        // Compares addresses, not characters: the pointer taken in the inner handler must still
        // belong to the exception after the rethrow.
        EXPECT_EQ(text, e.what());
        EXPECT_STREQ(text, "Unknown keys in config: a");
        EXPECT_EQ(e.keys(), QStringList{QStringLiteral("a")});
    }
}

TEST(Exception, ConfigFamilyIsCatchableAsConfigException)
{
    // Taking the argument by value as auto keeps its concrete type for the throw; a
    // ConfigException parameter would slice it.
    const auto classify = [](auto thrown) {
        try {
            throw thrown;
        } catch (const ConfigException &e) {
            return e.message();
        }
    };
    EXPECT_EQ(classify(MissingKeyException(QStringLiteral("m"))), QStringLiteral("m"));
    EXPECT_EQ(classify(InvalidValueException(QStringLiteral("i"))), QStringLiteral("i"));
    EXPECT_EQ(classify(UnknownKeyException(QStringLiteral("u"), {})), QStringLiteral("u"));
}
