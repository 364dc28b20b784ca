// Conversion of the texts that the Posix_ wrappers pass to and take from the system.

#include "codeset.h"
#include "posixInternal.h"
#include "unicodeBase.h"

#include <cstdlib>

namespace vlk::posix {

namespace {

// A new copy in the current code set, or null.
char *toNative(const char *utf8)
{
   if (!CodeSet_IsStringValidUTF8(utf8)) {
      return nullptr;
   }
   return static_cast<char *>(Unicode_GetAllocBytes(utf8, STRING_ENCODING_DEFAULT));
}

} // namespace

Native::Native(const char *utf8)
{
   if (utf8 == nullptr) {
      return;
   }
   int saved = errno;
   text_ = toNative(utf8);
   ok_ = text_ != nullptr;
   errno = ok_ ? saved : ERANGE;
}

Native::~Native()
{
   int saved = errno;
   free(text_);
   errno = saved;
}

NativeList::NativeList(const char *const *utf8)
{
   int saved = errno;
   for (const char *const *p = utf8; *p != nullptr; p++) {
      char *native = toNative(*p);
      if (native == nullptr) {
         ok_ = false;
         break;
      }
      pointers_.push_back(native);
   }
   pointers_.push_back(nullptr);
   errno = ok_ ? saved : ERANGE;
}

NativeList::~NativeList()
{
   int saved = errno;
   for (char *p : pointers_) {
      free(p);
   }
   errno = saved;
}

char *toUtf8(const char *native)
{
   int saved = errno;
   char *utf8 = UnicodeAllocInternal(native, -1, STRING_ENCODING_DEFAULT, true);
   errno = saved;
   return utf8;
}

} // namespace vlk::posix
