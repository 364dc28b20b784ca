// Writers to standard output and standard error, and the proxy writer.

#include "ConsoleWriters.h"
#include "ProxyWriter.h"

#include "LogDefault.h"
#include "StringUtils.h"
#include "VMMutex.h"

#include <cstring>

namespace {

// Writes log messages to a stdio stream or hands them to a registered callback. For the callback,
// FormatPrefix packs level and function name into the front of the text, and Output has Split take
// them out again, so the two must agree on the layout. For example, "@PROXY/3Open/text" gives
// level 3, function "Open" and the rest "text".
constexpr const char kProxyTag[] = "@PROXY/";

} // namespace

bool StreamWriter::Output(const LogMessage &message)
{
   return fwrite(message.Text(), 1, message.Length(), stream_) == message.Length() &&
          fflush(stream_) == 0;
}

void ProxyWriter::SetCallback(Callback callback)
{
   VMMutexHolder hold(LogMutex());
   callback_ = callback;
}

bool ProxyWriter::Close()
{
   callback_ = nullptr;
   return true;
}

int ProxyWriter::FormatPrefix(char *buffer, int size, const char *function, int level)
{
   if (buffer == nullptr || size <= 0) {
      return 0;
   }
   char shortName[128];
   // The level is masked to 0..7 because Split reads back exactly one digit.
   const int n =
       snprintf(buffer, size_t(size), "%s%c%s%c", kProxyTag, char('0' + (level & 7)),
                StringUtils::ShortFunctionName(function, shortName, sizeof shortName), '/');
   return n < 0 ? 0 : n >= size ? size - 1 : n;
}

bool ProxyWriter::Split(const char *text, int &level, std::string &function, const char *&rest)
{
   const size_t tag = sizeof kProxyTag - 1;
   // Untagged text is still delivered, with level 0, an empty function name and its leading spaces
   // skipped.
   if (strncmp(text, kProxyTag, tag) != 0) {
      level = 0;
      function.clear();
      rest = text + strspn(text, " ");
      return true;
   }
   if (text[tag] == '\0') {
      return false;
   }
   level = text[tag] - '0';
   const char *name = text + tag + 1;
   const char *slash = strchr(name, '/');
   if (slash == nullptr) {
      return false;
   }
   function.assign(name, size_t(slash - name));
   rest = slash + 1;
   return true;
}

bool ProxyWriter::Output(const LogMessage &message)
{
   if (callback_ == nullptr) {
      return false;
   }
   int level = 0;
   std::string function;
   const char *rest = nullptr;
   if (!Split(message.Text(), level, function, rest)) {
      return false;
   }
   // The text goes in as an argument to "%s", so percent signs in it are not read as a format.
   callback_(function.c_str(), level, "%s", rest);
   return true;
}
