#include "backendLog.h"

#include <cstdarg>
#include <cstdio>

std::string BackendPrintable(const std::string &text, bool keepFinalNewline)
{
   std::string printable = text;
   const size_t end = keepFinalNewline && !printable.empty() && printable.back() == '\n'
                          ? printable.size() - 1
                          : printable.size();
   for (size_t i = 0; i < end; i++) {
      const unsigned char c = static_cast<unsigned char>(printable[i]);
      if (c < 0x20 || c == 0x7f) {
         printable[i] = '?';
      }
   }
   return printable;
}

void BackendLog(const char *format, ...)
{
   va_list args;
   va_start(args, format);
   va_list again;
   va_copy(again, args);
   const int n = vsnprintf(nullptr, 0, format, args);
   va_end(args);
   if (n < 0) {
      va_end(again);
      return;
   }
   std::string line(static_cast<size_t>(n) + 1, '\0');
   vsnprintf(&line[0], line.size(), format, again);
   va_end(again);
   line.resize(static_cast<size_t>(n));
   const std::string printable = BackendPrintable(line, true);
   fwrite(printable.data(), 1, printable.size(), stderr);
}
