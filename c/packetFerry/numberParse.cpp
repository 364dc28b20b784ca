#include "numberParse.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

bool parseUnsigned(const std::string &text, uint64_t &value)
{
   const char *start = text.c_str();
   char *end = nullptr;
   errno = 0;
   unsigned long long v = strtoull(start, &end, 0);
   if (end != start + text.size() || errno == ERANGE) {
      return false;
   }
   value = v;
   return true;
}

bool parseUnsigned(const char *text, uint64_t &value)
{
   return parseUnsigned(std::string(text), value);
}

bool parseSigned(const std::string &text, int64_t &value)
{
   const char *start = text.c_str();
   char *end = nullptr;
   errno = 0;
   long long v = strtoll(start, &end, 0);
   // Both ends of the range count as overflow: a clamped value is not the one written.
   if (end != start + text.size() || errno == ERANGE) {
      return false;
   }
   value = v;
   return true;
}

bool parseSigned(const char *text, int64_t &value)
{
   return parseSigned(std::string(text), value);
}
