// The rewrite and argument rules of the display-environment PAM module.

#include "displayLocalForm.h"

#include <cstring>

namespace vlkpam {

const char *LocalDisplayStart(const char *value)
{
   if (value == nullptr) {
      return nullptr;
   }
   const char *colon = strchr(value, ':');
   return colon == nullptr || colon == value ? nullptr : colon;
}

void CopyLocalDisplay(const char *start, char *out)
{
   const size_t length = strnlen(start, kLocalDisplayMaxChars);
   memcpy(out, start, length);
   out[length] = '\0';
}

bool HasDebugArgument(int argc, const char *const *argv)
{
   for (int i = 0; i < argc && argv != nullptr; i++) {
      if (argv[i] != nullptr && strcmp(argv[i], "debug") == 0) {
         return true;
      }
   }
   return false;
}

} // namespace vlkpam
