// Convenience forms over the log core: throttled messages, lines built in parts and hex dumps.

#include "logInt.h"

#include "dynbuf.h"
#include "strutil.h"
#include "util.h"
#include "vlkAssert.h"

#include <cerrno>
#include <cstdlib>

extern "C" {

// Small helpers that end in the core's message calls. The throttled forms count each call in a
// counter the caller owns and pass the message on only when Util_Throttle accepts the new count;
// errno comes out as it went in. A line built in parts goes through Log_BufBegin, then
// Log_BufAppend as often as needed, then Log_BufEndLevel, which emits the line and frees the
// buffer, so the handle must not be used again. Hex dumps send one message per row of 16 bytes.
void LogThrottled(uint32_t *count, const char *fmt, ...)
{
   const int savedErrno = errno;
   if (Util_Throttle(++*count)) {
      va_list args;
      va_start(args, fmt);
      LogAddNewMessage(LogGetState(), VLK_LOG_INFO, fmt, args);
      va_end(args);
   }
   errno = savedErrno;
}

void WarningThrottled(uint32_t *count, const char *fmt, ...)
{
   const int savedErrno = errno;
   if (Util_Throttle(++*count)) {
      va_list args;
      va_start(args, fmt);
      LogAddNewMessage(LogGetState(), VLK_LOG_WARNING, fmt, args);
      va_end(args);
   }
   errno = savedErrno;
}

void *Log_BufBegin(void)
{
   auto *buf = static_cast<DynBuf *>(UtilSafeCalloc0(1, sizeof(DynBuf)));
   DynBuf_Init(buf);
   return buf;
}

void Log_BufAppend(void *buf, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   const bool appended = StrUtil_VDynBufPrintf(static_cast<DynBuf *>(buf), fmt, args);
   va_end(args);
   VERIFY(appended);
}

void Log_BufEndLevel(void *buf, uint32_t levelWord)
{
   auto *dynBuf = static_cast<DynBuf *>(buf);
   // Adds the terminator that %s needs; a buffer that got no parts then prints as an empty line
   // text.
   DynBuf_SafeAppend(dynBuf, "", 1);
   Log_Level(levelWord, "%s", dynBuf->data);
   DynBuf_Destroy(dynBuf);
   free(dynBuf);
}

void Log_HexDumpLevel(uint32_t levelWord, const char *prefix, const void *data, size_t length)
{
   constexpr size_t kBytesPerRow = 16;
   static const char kHex[] = "0123456789abcdef";
   const auto *bytes = static_cast<const unsigned char *>(data);
   for (size_t offset = 0; offset < length; offset += kBytesPerRow) {
      char hex[kBytesPerRow * 3 + 1];
      char text[kBytesPerRow + 1];
      for (size_t i = 0; i < kBytesPerRow; i++) {
         if (offset + i < length) {
            const unsigned char byte = bytes[offset + i];
            hex[3 * i] = kHex[byte >> 4];
            hex[3 * i + 1] = kHex[byte & 0xF];
            text[i] = byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '.';
         } else {
            // A short last row is padded with blanks to keep the text column aligned: 20 bytes
            // give a second row at offset 010 with 4 values and 12 blank cells.
            hex[3 * i] = ' ';
            hex[3 * i + 1] = ' ';
            text[i] = ' ';
         }
         hex[3 * i + 2] = ' ';
      }
      hex[sizeof hex - 1] = '\0';
      text[sizeof text - 1] = '\0';
      Log_Level(levelWord, "%s %03zx: %s%s\n", prefix, offset, hex, text);
   }
}

void Log_HexDump(const char *prefix, const void *data, size_t length)
{
   Log_HexDumpLevel(VLK_LOG_INFO, prefix, data, length);
}

} // extern "C"
