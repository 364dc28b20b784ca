// Log lines of the NVIDIA hardware encoders.

#include "nvEncLog.h"

#include "str.h"

#include <cstdarg>
#include <cstdlib>

// Formats the arguments into a heap string before the prefix is added, so each call makes one log
// call; a null result drops the line.
void NvEncLog(uint32_t level, uint32_t id, const char *fmt, ...)
{
   if (!Log_IsEnabled(level)) {
      return;
   }
   va_list args;
   va_start(args, fmt);
   char *text = Str_Vasprintf(nullptr, fmt, args);
   va_end(args);
   if (text != nullptr) {
      Log_Level(level, "VNCENCODE %d RegEnc-NvEnc: %s", static_cast<int>(id), text);
      free(text);
   }
}
