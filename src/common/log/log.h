#pragma once

#include "common/log/logger.h"

// The call-site check. A call that no output would admit reads two atomics and returns: the category,
// the message and the fields are not evaluated. Fields are key/value text pairs, in order:
//   VEK_LOG_ERROR(1234, "common.db", "Query failed", {"error", error}, {"input", query});
#define VEK_LOG(level, msgid, category, message, ...)                                                                  \
    do {                                                                                                               \
        ::Log::Logger *const vekLogger_ = ::Log::Logger::instance();                                                   \
        const qint32 vekLogLevel_ = (level);                                                                           \
        const quint64 vekLogMsgId_ = (msgid);                                                                          \
        if (vekLogger_->admits(vekLogMsgId_, vekLogLevel_))                                                            \
            vekLogger_->log(vekLogLevel_, vekLogMsgId_, (category), (message), ::Log::LogParams { __VA_ARGS__ });      \
    } while (false)

#define VEK_LOG_DUMP(msgid, category, message, ...) VEK_LOG(::Log::Dump, msgid, category, message, __VA_ARGS__)
#define VEK_LOG_DEBUG(msgid, category, message, ...) VEK_LOG(::Log::Debug, msgid, category, message, __VA_ARGS__)
#define VEK_LOG_INFO(msgid, category, message, ...) VEK_LOG(::Log::Info, msgid, category, message, __VA_ARGS__)
#define VEK_LOG_WARNING(msgid, category, message, ...) VEK_LOG(::Log::Warning, msgid, category, message, __VA_ARGS__)
#define VEK_LOG_ERROR(msgid, category, message, ...) VEK_LOG(::Log::Error, msgid, category, message, __VA_ARGS__)
