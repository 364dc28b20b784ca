// Formatting into a caller's buffer or into a new string through the runtime's engine.

#include "str.h"

#include "bsdFmt.h"
#include "vlkAssert.h"

#include <cstdlib>
#include <cstring>

extern "C" int Str_Vsnprintf(char *buf, size_t size, const char *format, va_list ap)
{
   if (size == 0) {
      return -1;
   }
   int len = bsd_vsnprintf(&buf, size, format, ap);
   if (len < 0) {
      // A failed engine leaves what it wrote, which may have been cut by the size as well.
      buf[Str_Utf8CutLength(buf, strlen(buf))] = '\0';
      return -1;
   }
   if (static_cast<size_t>(len) >= size) {
      size_t kept = Str_Utf8CutLength(buf, size - 1);
      buf[kept] = '\0';
      return -1;
   }
   return len;
}

extern "C" int Str_Snprintf(char *buf, size_t size, const char *format, ...)
{
   va_list ap;
   va_start(ap, format);
   int len = Str_Vsnprintf(buf, size, format, ap);
   va_end(ap);
   return len;
}

extern "C" int Str_Sprintf(char *buf, size_t maxSize, const char *format, ...)
{
   va_list ap;
   va_start(ap, format);
   int len = Str_Vsnprintf(buf, maxSize, format, ap);
   va_end(ap);
   if (len < 0) {
      PANIC_BUFFER_TOO_SMALL();
   }
   return len;
}

extern "C" int Str_Sprintf_C_Locale(char *buf, size_t maxSize, const char *format, ...)
{
   int len = -1;
   if (maxSize != 0) {
      va_list ap;
      va_start(ap, format);
      len = bsd_vsnprintf_c_locale(&buf, maxSize, format, ap);
      va_end(ap);
   }
   if (len < 0 || static_cast<size_t>(len) >= maxSize) {
      PANIC_BUFFER_TOO_SMALL();
   }
   return len;
}

extern "C" char *Str_Vasprintf(size_t *length, const char *format, va_list ap)
{
   char *buf = nullptr;
   int len = bsd_vsnprintf(&buf, 0, format, ap);
   if (len < 0) {
      return nullptr;
   }
   if (length != nullptr) {
      *length = static_cast<size_t>(len);
   }
   return buf;
}

extern "C" char *Str_Asprintf(size_t *length, const char *format, ...)
{
   va_list ap;
   va_start(ap, format);
   char *s = Str_Vasprintf(length, format, ap);
   va_end(ap);
   return s;
}

extern "C" char *Str_SafeVasprintf(size_t *length, const char *format, va_list ap)
{
   char *s = Str_Vasprintf(length, format, ap);
   VERIFY(s != nullptr);
   return s;
}

extern "C" char *Str_SafeAsprintf(size_t *length, const char *format, ...)
{
   va_list ap;
   va_start(ap, format);
   char *s = Str_SafeVasprintf(length, format, ap);
   va_end(ap);
   return s;
}
