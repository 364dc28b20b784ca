// The proxy's fatal-error routine, also reached by the runtime's fatal paths: "Panic : ", the
// message and a newline on standard output, the same line in the log (the first panic only, so
// that a fault inside the log cannot recurse), then exit status 1. Other threads may still run,
// so no exit handler or static destructor runs.

#include "panic.h"

#include "log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <unistd.h>

namespace {

constexpr size_t kPanicBufferBytes = 1024;
std::atomic<int> gPanics{0};

} // namespace

extern "C" void Panic(const char *fmt, ...)
{
   char buffer[kPanicBufferBytes];
   const char *text = buffer;
   va_list args;
   va_start(args, fmt);
   va_list again;
   va_copy(again, args);
   const int length = vsnprintf(buffer, sizeof buffer, fmt, args);
   va_end(args);
   // A longer message is written whole when memory allows (an allocation failure is one cause
   // of a panic), else cut at the buffer's end.
   char *whole = nullptr;
   if (length >= static_cast<int>(sizeof buffer) && vasprintf(&whole, fmt, again) >= 0) {
      text = whole;
   }
   va_end(again);
   printf("%s : %s\n", "Panic", text);
   fflush(stdout);
   if (gPanics.fetch_add(1) == 0) {
      Log_DisableThrottling();
      Log_Level(VLK_LOG_PANIC, "%s : %s", "Panic", text);
   }
   _exit(1);
}
