// The conversions that append to a caller's DynBuf.

#include "codeset.h"
#include "codesetInternal.h"
#include "dynbuf.h"

#include <string>

using namespace vlk::codeset;

namespace {

// Appends converted text to a caller's DynBuf, and does so only after the conversion has
// succeeded, so a failed one adds no partial text. The entry points convert into a local
// std::string and pass the verdict and the string here. Exactly the converted bytes are added,
// without the zero terminator that the malloc'ed results carry.
bool append(bool ok, const std::string &out, DynBuf *db)
{
   return ok && DynBuf_Append(db, out.data(), out.size());
}

} // namespace

extern "C" {

bool CodeSet_GenericToGenericDb(const char *codeIn, const char *bufIn, size_t sizeIn,
                                const char *codeOut, unsigned int flags, DynBuf *db)
{
   std::string out;
   // out is passed by reference, so append's body sees it filled: the conversion runs while the
   // arguments are evaluated.
   return append(genericToGeneric(codeIn, bufIn, sizeIn, codeOut, flags, out), out, db);
}

bool CodeSetOld_GenericToGenericDb(const char *codeIn, const char *bufIn, size_t sizeIn,
                                   const char *codeOut, unsigned int flags, DynBuf *db)
{
   std::string out;
   return append(oldGenericToGeneric(codeIn, bufIn, sizeIn, codeOut, flags, out), out, db);
}

bool CodeSet_Utf16leToUtf8Db(const char *bufIn, size_t sizeIn, DynBuf *db)
{
   // The fallback uses the hand-written UTF-16 decoder; the ICU route goes through the generic
   // conversion with flags 0.
   if (!useIcu()) {
      return CodeSetOld_Utf16leToUtf8Db(bufIn, sizeIn, db);
   }
   return CodeSet_GenericToGenericDb("UTF-16LE", bufIn, sizeIn, "UTF-8", 0, db);
}

bool CodeSetOld_Utf16leToUtf8Db(const char *bufIn, size_t sizeIn, DynBuf *db)
{
   std::string out;
   return append(oldUtf16leToUtf8(bufIn, sizeIn, out), out, db);
}

bool CodeSetOld_Utf16beToUtf8Db(const char *bufIn, size_t sizeIn, DynBuf *db)
{
   std::string out;
   return append(oldUtf16beToUtf8(bufIn, sizeIn, out), out, db);
}

bool CodeSetOld_AsciiToUtf8Db(const char *bufIn, size_t sizeIn, unsigned int flags, DynBuf *db)
{
   std::string out;
   return append(oldAsciiToUtf8(bufIn, sizeIn, flags, out), out, db);
}

bool CodeSetOld_Utf8ToAsciiDb(const char *bufIn, size_t sizeIn, unsigned int flags, DynBuf *db)
{
   std::string out;
   return append(oldUtf8ToAscii(bufIn, sizeIn, flags, out), out, db);
}

} // extern "C"
