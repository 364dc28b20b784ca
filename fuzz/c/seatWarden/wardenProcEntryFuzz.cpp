// The leftover scan's /proc readers on arbitrary bytes, held in a buffer of exactly their size:
// the first byte picks the reader. Command-line fields must cover the content exactly (fields
// and their NULs rebuild it); a stat line read as valid yields a command that lies within the
// content between its first '(' and last ')'; a display argument read as valid is ':' and its
// digits.

#include "procEntry.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return 0;
   }
   const uint8_t selector = data[0];
   const size_t length = size - 1;
   std::unique_ptr<char[]> bytes(new char[length == 0 ? 1 : length]);
   memcpy(bytes.get(), data + 1, length);
   const std::string_view content(bytes.get(), length);

   switch (selector % 3) {
   case 0: {
      std::string rebuilt;
      size_t pos = 0;
      std::string_view field;
      size_t fields = 0;
      while (nextCmdlineField(content, pos, field)) {
         rebuilt.append(field);
         rebuilt.push_back('\0');
         fields++;
         if (pos > content.size() || fields > content.size()) {
            abort();
         }
      }
      // The last field may lack its NUL.
      if (rebuilt.compare(0, content.size(), content) != 0 ||
          rebuilt.size() > content.size() + 1) {
         abort();
      }
      break;
   }
   case 1: {
      ProcStat stat;
      if (parseProcStat(content, stat)) {
         const size_t open = content.find('(');
         const size_t close = content.rfind(')');
         if (open == std::string_view::npos || close == std::string_view::npos ||
             stat.comm != content.substr(open + 1, close - open - 1)) {
            abort();
         }
      }
      break;
   }
   default: {
      int number = -1;
      if (displayArgument(content, number) &&
          (number < 0 || content[0] != ':' || std::to_string(number).size() > content.size())) {
         abort();
      }
      break;
   }
   }
   return 0;
}
