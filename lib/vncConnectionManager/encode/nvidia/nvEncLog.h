// Log lines of the NVIDIA hardware encoders: every line starts "VNCENCODE <id> RegEnc-NvEnc: ",
// the id being the encoder's (0 where no encoder record is involved). Failures go out at level
// 3 (warning), information at level 5.

#pragma once

#include "log.h"

#include <atomic>
#include <cstdint>

constexpr uint32_t kNvEncLogWarning = VLK_LOG_WARNING;
constexpr uint32_t kNvEncLogInfo = VLK_LOG_INFO;

// One line at a level; the arguments are formatted only when the level is enabled.
void NvEncLog(uint32_t level, uint32_t id, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// A message that the process logs at most once: first() is true for exactly one caller.
class NvEncOnce {
 public:
   bool first() { return !done_.exchange(true, std::memory_order_relaxed); }

 private:
   std::atomic<bool> done_{false};
};

// What the NVENC helpers need of an encoder record: the id of its lines and its verbosity.
struct NvEncLogContext {
   uint32_t id;
   uint8_t logLevel;      // the configuration's encoder log level
   uint8_t capsDumpLevel; // the capability dump runs at 9 and above
};
