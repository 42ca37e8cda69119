// Log sites of the stand-in hub: every record goes out under its channel.
#pragma once

#include <logging/logger.h>

namespace standin {

constexpr char kLogChannel[] = "hvx-standin";

}  // namespace standin

#define HUB_LOG_ERROR(...) LOGC(::standin::kLogChannel, ::qv::kLogError, __VA_ARGS__)
#define HUB_LOG_WARNING(...) LOGC(::standin::kLogChannel, ::qv::kLogWarning, __VA_ARGS__)
#define HUB_LOG_INFO(...) LOGC(::standin::kLogChannel, ::qv::kLogInfo, __VA_ARGS__)
#define HUB_LOG_VERBOSE(...) LOGC(::standin::kLogChannel, ::qv::kLogVerbose, __VA_ARGS__)
#define HUB_LOG_TRACE(...) LOGC(::standin::kLogChannel, ::qv::kLogTrace, __VA_ARGS__)
