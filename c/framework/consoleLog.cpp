// Console lines.

#include "ConsoleLog.h"

#include "StringUtils.h"
#include "threadId.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace {

constexpr size_t kLineSize = 1024;

void ErrorLine(const char *function, const char *codeText, int code, const char *format,
               va_list args) __attribute__((format(printf, 4, 0)));

// Prints head, then the formatted text, cut so that the line with its newline fits 1024 bytes.
void ErrorLine(const char *function, const char *codeText, int code, const char *format,
               va_list args)
{
   char line[kLineSize];
   int n = codeText == nullptr
               ? snprintf(line, sizeof line, "%s: ", function)
               : snprintf(line, sizeof line, "%s: %s result=%d - ", function, codeText, code);
   n = n < 0 ? 0 : std::min<int>(n, int(sizeof line) - 2);
   const int text = vsnprintf(line + n, sizeof line - size_t(n), format, args);
   if (text > 0) {
      n = std::min<int>(n + text, int(sizeof line) - 2);
   }
   if (n == 0 || line[n - 1] != '\n') {
      line[n++] = '\n';
   }
   line[n] = '\0';
   fputs(line, stdout);
   fflush(stdout);
}

} // namespace

void ConsoleLog(const char *function, const char *format, ...)
{
   char text[kLineSize];
   va_list args;
   va_start(args, format);
   vsnprintf(text, sizeof text, format, args);
   va_end(args);
   printf("%s 0x%08lX %s: %s\n", StringUtils::GetTimestampString(false).c_str(),
          static_cast<unsigned long>(GetCurrentThreadId()),
          StringUtils::ShortFunctionName(function).c_str(), text);
   fflush(stdout);
}

void ConsoleError(const char *function, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   ErrorLine(function, nullptr, 0, format, args);
   va_end(args);
}

void ConsoleSystemError(const char *function, const char *format, ...)
{
   const int code = errno;
   va_list args;
   va_start(args, format);
   ErrorLine(function, "GetLastError()", code, format, args);
   va_end(args);
}

void ConsoleLastError(const char *function, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   ErrorLine(function, "GetLastError()", 0, format, args);
   va_end(args);
}

void ConsoleErrorCode(const char *function, int code, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   ErrorLine(function, "GetLastError()", code, format, args);
   va_end(args);
}

void ConsoleSocketErrorCode(const char *function, int code, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   ErrorLine(function, "WSAGetLastError()", code, format, args);
   va_end(args);
}
