// The agent layer's per-unit log helpers: each includes this header and gets its own file-local
// copies, one per level, each handing the format and arguments unchanged to the runtime log at a
// fixed level. The helpers add no text; the component prefix ("PipeConnection->%s: ") is part of
// every message's format.
#pragma once

#include "log.h"

#include <stdarg.h>

namespace {

#define VLK_AGENT_LOG_HELPER(name, level)                                                     \
   [[maybe_unused]] VLK_PRINTF(1, 2) inline void name(const char *fmt, ...)                  \
   {                                                                                          \
      va_list args;                                                                           \
      va_start(args, fmt);                                                                    \
      LogV(VLK_LOG_LEVEL_WORD(0, level), fmt, args);                                          \
      va_end(args);                                                                           \
   }

VLK_AGENT_LOG_HELPER(LogError, VLK_LOG_ERROR)
VLK_AGENT_LOG_HELPER(LogWarn, VLK_LOG_WARNING)
VLK_AGENT_LOG_HELPER(LogInfo, VLK_LOG_INFO)
VLK_AGENT_LOG_HELPER(LogVerbose, VLK_LOG_VERBOSE)
VLK_AGENT_LOG_HELPER(LogDebug, VLK_LOG_DEBUG)
VLK_AGENT_LOG_HELPER(LogTrace, VLK_LOG_DEBUG_01)

#undef VLK_AGENT_LOG_HELPER

} // namespace
